/*
 * Dumps the PostgreSQL databases by writing a fixed shell script to /tmp, running it and removing
 * it again. The installed build number decides first: at or above the threshold, only a leftover
 * script is removed. Failures are logged and the caller gets no status.
 */
#include "database_dump.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "staging.h"
#include "version_info.h"
#include "wlib/error.h"
#include "wlib/log.h"
#include "wlib/owners.h"
#include "wlib/proc.h"

namespace {
constexpr const char kWlibModule[] = "updater";

// pg_dumpall needs a running server, so the script starts it before the dump and stops it
// afterwards. The dump itself goes to the file given with -f, so the redirected log holds only the
// tool's messages.
constexpr const char kScript[] =
    "#!/bin/sh \n"
    "_PGDATA=/var/services/pgsql \n"
    "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" \n"
    "if [ -f /usr/plim/etc.defaults/rc.sysv/S20pgsql.sh ]; then \n"
    "\tPGSQL_SCRIPT=\"/usr/plim/etc.defaults/rc.sysv/S20pgsql.sh\" \n"
    "else \n"
    "\tPGSQL_SCRIPT=\"/usr/plim/etc.defaults/rc.sysv/pgsql.sh\" \n"
    "fi \n"
    "${PGSQL_SCRIPT} start \n"
    "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
    "${PGDATA}/pg_upgrade_dump.log 2>&1 \n"
    "${PGSQL_SCRIPT} stop \n";

// The result is ignored because the script may be absent; if something stays at that name, the
// exclusive open in CreateScript fails.
void RemoveScript() { unlink(UPDT_DB_DUMP_SCRIPT); }

// The script lives at a fixed name in /tmp: whatever stands there (a planted link included) is removed
// first, and the new file is created exclusively and owner-only, so nothing else is ever written.
bool CreateScript() {
  RemoveScript();
  wlib::Fd script(open(UPDT_DB_DUMP_SCRIPT, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (script.fd < 0) {
    WLOG_ERR("failed to create script for upgrading PostgreSQL [%m]");
    return false;
  }
  bool ok = wlib::WriteAll(script.fd, kScript, strlen(kScript));
  // A write error may surface only at close, so both must succeed.
  if (script.Close() != 0) ok = false;
  if (!ok) WLOG_ERR("failed to create script for upgrading PostgreSQL [%m]");
  return ok;
}

// Also clears a script that CreateScript left partly written.
void DumpFailed() {
  RemoveScript();
  WLOG_ERR("Failed to dump pgsql database.");
}
}  // namespace

const char* UPDTDatabaseDumpScript(void) { return kScript; }

void UPDTDatabaseDump(const char* installed_build) {
  if (!installed_build) {
    WLOG_ERR("Failed to get build number");
    DumpFailed();
    return;
  }
  if (UPDTVersionNumber(installed_build, INT32_MIN, INT32_MAX) >= UPDT_DB_DUMP_BUILD) {
    RemoveScript();
    return;
  }
  if (!CreateScript()) {
    DumpFailed();
    return;
  }
  if (access(UPDT_DB_DUMP_SCRIPT, F_OK) == 0 &&
      WLIBCProcExecQuiet("/bin/sh", UPDT_DB_DUMP_SCRIPT, nullptr, nullptr, nullptr) == 0) {
    RemoveScript();
    return;
  }
  WLOG_ERR("failed to dump database" WLIB_ERR_FMT, WLIB_ERR_ARGS);
  DumpFailed();
}
