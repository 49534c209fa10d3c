// After a failed update: the package services' custom reason taken back.
#pragma once

#define UPDT_REASON_RESET_BUILD "7135"

/// After a failed update on build 7135: removes "kls-upgrade" from every package service's custom list.
void UPDTServiceReasonReset(void);
