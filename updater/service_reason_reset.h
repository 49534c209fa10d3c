// After a failed update: the package services' custom reason taken back.
#pragma once

#include "build_thresholds.h"

/// After a failed update on build UPDT_REASON_RESET_BUILD: removes "kls-upgrade" from every package service's custom
/// list.
void UPDTServiceReasonReset(void);
