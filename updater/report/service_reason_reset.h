// After a failed update: the package services' custom reason taken back.
#pragma once

#include "build_thresholds.h"

/// After a failed update on build UPDT_REASON_RESET_BUILD: removes "kls-upgrade" from every package service's custom
/// list. installed_build: the installed VERSION's build number as written there; null when it could not be
/// read (logged; nothing is reset).
void UPDTServiceReasonReset(const char* installed_build);
