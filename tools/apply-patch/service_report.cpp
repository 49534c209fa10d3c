/*
 * Turns a failure into a standard-error line, an operator message and a failure report, in that
 * order.
 */
#include "service_report.h"

#include <cstdio>

#include "progress.h"
#include "result_codes.h"
#include "upgrade_path.h"

void ServiceSay(const std::string& line) { fprintf(stderr, "apply-patch: %s\n", line.c_str()); }

int ServiceFail(int status, const std::string& why, const std::string& message) {
  ServiceSay(why);
  UPDTExtraMessageSet(UPDT_MESSAGE_PATH, message.c_str(), 1);
  UPDTFailureReport('A', status);
  // The report above already got the unmapped code; only the exit status changes.
  return status == UPDT_RC_OPTION ? 255 : status;
}
