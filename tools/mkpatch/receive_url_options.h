// The receive command's options for a URL source, parsed here so that the command's option loop only
// hands them on: --ca-file FILE, --connect-timeout S, --stall-timeout S, --attempts N.
#pragma once
#include <getopt.h>

#include <string>
#include <vector>

#include "options.h"
#include "receive_source.h"

/// Their getopt_long values, clear of the receive command's own.
inline constexpr int kOptReceiveCaFile = kOptFirstOwn + 0x40;
inline constexpr int kOptReceiveConnectTimeout = kOptFirstOwn + 0x41;
inline constexpr int kOptReceiveStallTimeout = kOptFirstOwn + 0x42;
inline constexpr int kOptReceiveAttempts = kOptFirstOwn + 0x43;

/// The options, to append to the command's own list for MkpatchParseOptions.
std::vector<option> ReceiveUrlOptionList();

enum class ReceiveUrlOptionResult { kNotOurs, kTaken, kRefused };

/// Takes option c with its value arg into *options when it is one of them; kRefused with *error (a usage
/// error) for a value it never takes (a timeout of 0 or over 3600 s, attempts outside 1..100).
ReceiveUrlOptionResult ReceiveUrlOption(int c, const char* arg, RECEIVE_URL_OPTIONS* options, std::string* error);
