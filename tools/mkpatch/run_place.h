// Where this mkpatch runs from, for hints that name another program: a build tree of a checkout, or the
// installed layout.
#pragma once
#include <string>

/// The appliance's checksum program to give with --cksum: the build tree's stand-in, or the installed one.
std::string MkpatchCksumProgram();

/// How a producer gets an updater a unit can run: a static build of the checkout, or the installed one.
std::string MkpatchStaticUpdaterHint();
