/*
 * Keeps one table of lock entries per thread, in thread-specific data whose key is created at load
 * time. A thread's first request allocates and fills its table, later ones return the same table,
 * and the thread's exit closes its open streams and frees it. A fork handler clears the streams
 * and counts that the child inherits in the forking thread's table, and the descriptors of the
 * calling thread's open locks can be collected.
 */
#include <pthread.h>

#include <cerrno>
#include <cstdlib>

#include "wlib/error.h"
#include "wlib/locktable.h"
#include "wlib/log.h"
#include "wlib_internal.h"

namespace {
constexpr const char kWlibModule[] = "file_lock_table_get";
}

namespace {

// The bit is a position, not a mask: bit 4 becomes id 16 in the table.
struct LockSpec {
  unsigned bit;
  const char* path;
};

constexpr LockSpec kLocks[WLIB_LOCK_TABLE_ENTRIES] = {
    {11, WLIB_LOCK_DIR "lock_pliminfo"},
    {4, WLIB_LOCK_DIR "lock_pw"},
    {5, WLIB_LOCK_DIR "lock_gr"},
    {7, WLIB_LOCK_DIR "lock_rc"},
    {8, WLIB_LOCK_DIR "lock_host"},
    {6, WLIB_LOCK_DIR "lock_smb"},
    {9, WLIB_LOCK_DIR "lock_exports"},
    {10, WLIB_LOCK_DIR "lock_nw"},
    {12, WLIB_LOCK_DIR "lock_apple"},
    {13, WLIB_LOCK_DIR "lock_snmp"},
    {14, WLIB_LOCK_DIR "lock_win"},
    {15, WLIB_LOCK_DIR "lock_tapebkp"},
    {16, WLIB_LOCK_DIR "lock_connect"},
    {17, WLIB_LOCK_DIR "lock_usbidmap"},
    {18, WLIB_LOCK_DIR "lock_duseruid"},
    {19, WLIB_LOCK_DIR "lock_dusergid"},
    {20, WLIB_LOCK_DIR "lock_fstab"},
    {21, WLIB_LOCK_DIR "lock_hotswap"},
    {22, WLIB_LOCK_DIR "lock_space"},
    {23, WLIB_LOCK_DIR "lock_ttys1"},
    {24, WLIB_LOCK_DIR "lock_srvmgr"},
    {25, WLIB_LOCK_DIR "lock_plimmount"},
    {26, WLIB_LOCK_DIR "lock_lunbkptask"},
    {27, WLIB_LOCK_DIR "lock_lunbkp_env"},
    {28, WLIB_LOCK_DIR "lock_pkg"},
    {29, WLIB_LOCK_DIR "lock_ftp_currlog"},
    {30, WLIB_LOCK_DIR "lock_sshd_refernce"},
    {31, WLIB_LOCK_DIR "lock_sftp_currlog"},
};

pthread_key_t g_key;
bool g_key_ready = false;

// Runs at the exit of a thread whose table was stored; pthreads does not call it for a null value.
void DestroyTable(void* data) {
  auto* table = static_cast<WLIB_LOCK_ENTRY*>(data);
  for (int i = 0; i < WLIB_LOCK_TABLE_ENTRIES; ++i) {
    // NOLINTNEXTLINE(cert-err33-c): the thread is ending; a lock file that fails to close has nothing to flush.
    if (table[i].stream) fclose(table[i].stream);
  }
  free(table);
}

// Child side of every fork: the child must not keep its parent's lock files.
void ForkChild() {
  if (!g_key_ready) return;
  auto* table = static_cast<WLIB_LOCK_ENTRY*>(pthread_getspecific(g_key));
  if (!table) return;
  for (int i = 0; i < WLIB_LOCK_TABLE_ENTRIES; ++i) {
    if (table[i].stream) {
      fclose(table[i].stream);  // NOLINT(cert-err33-c): only the child's copy is dropped; nothing to report.
      table[i].stream = nullptr;
    }
    table[i].count = 0;
    table[i].count2 = 0;
  }
}

// Running as a constructor creates the key before main starts. The pthread calls return their
// error instead of setting errno, so it is copied there for %m.
__attribute__((constructor)) void LockTableStartUp() {
  int rc = pthread_key_create(&g_key, DestroyTable);
  if (rc == 0) {
    g_key_ready = true;
  } else {
    errno = rc;
    WLOG_ERR("Failed to create key (%m)");
  }
  rc = pthread_atfork(nullptr, nullptr, ForkChild);
  if (rc != 0) {
    errno = rc;
    WLOG_ERR("Failed to register fork handler (%m)");
  }
}

}  // namespace

WLIB_LOCK_ENTRY* WLIBCFileLockTableGet(void) {
  if (g_key_ready) {
    auto* table = static_cast<WLIB_LOCK_ENTRY*>(pthread_getspecific(g_key));
    if (table) return table;
  }
  // The extra entry stays zeroed, and its id of 0 ends the walk in WLIBCFileLockCloseAll. Zeroing
  // also starts the streams as null.
  auto* table = static_cast<WLIB_LOCK_ENTRY*>(calloc(WLIB_LOCK_TABLE_ENTRIES + 1, sizeof(WLIB_LOCK_ENTRY)));
  if (!table) {
    WLOG_ERR("Failed to create lock table (%m)");
    return WLIB_FAIL(WLIB_ERR_NOMEM, nullptr);
  }
  for (int i = 0; i < WLIB_LOCK_TABLE_ENTRIES; ++i) {
    table[i].path = kLocks[i].path;
    // The shift must be unsigned because the positions go up to 31.
    table[i].id = 1U << kLocks[i].bit;
  }
  table[WLIB_LOCK_TABLE_ENTRIES].path = "";
  // A table that cannot be stored would be lost to the next call and never destroyed, so a missing
  // key is treated as a failure and the table is freed.
  int rc = g_key_ready ? pthread_setspecific(g_key, table) : EINVAL;
  if (rc != 0) {
    errno = rc;
    WLOG_ERR("Failed to set thread specific data (%m)");
    WLIB_ERROR(rc == ENOMEM ? WLIB_ERR_NOMEM : WLIB_ERR_CHILD);
    free(table);
    return nullptr;
  }
  return table;
}

// Looks the table up directly so that asking does not create one. The streams still own the
// descriptors returned here.
wlib_internal::HeldLockFds wlib_internal::CollectHeldLockFds() {
  HeldLockFds held;
  if (!g_key_ready) return held;
  auto* table = static_cast<WLIB_LOCK_ENTRY*>(pthread_getspecific(g_key));
  for (int i = 0; table && i < WLIB_LOCK_TABLE_ENTRIES; ++i) {
    if (table[i].stream) held.fds[held.count++] = fileno(table[i].stream);
  }
  return held;
}
