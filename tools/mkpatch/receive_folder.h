// The folder a receive fills: made fresh beside the patch directory, root's own and 0700 while it
// fills, every entry made below its descriptor and never through a link; given the patch
// directory's name only when whole and flushed, and removed on every other way out.
#pragma once
#include <string>
#include <vector>

#include "receive_stream.h"
#include "wlib/owners.h"

class ReceiveFolder : public ReceiveWriter {
 public:
  /// dir: the patch directory to be (its parent must exist).
  explicit ReceiveFolder(const std::string& dir);
  ~ReceiveFolder() override;
  ReceiveFolder(const ReceiveFolder&) = delete;
  ReceiveFolder& operator=(const ReceiveFolder&) = delete;

  /// Opens the parent, removes partial folders an earlier, killed receive left beside dir, and clears
  /// dir: root's own earlier patch is removed, anything else moved aside (Commit names where).
  bool Open(std::string* error);

  bool MakeDirectory(const std::string& name, std::string* error) override;
  bool OpenFile(const std::string& name, mode_t mode, std::string* error) override;
  bool Write(const char* data, size_t size, std::string* error) override;
  bool CloseFile(std::string* error) override;
  bool Drop(std::string* error) override;

  /// Flushes the folder and gives it dir's name; *aside names where Open moved what stood at dir ("" when
  /// nothing was moved). false with *error when it cannot.
  bool Commit(std::string* aside, std::string* error);

  /// The folder's path while it fills (it is made if it is not yet).
  bool FolderPath(std::string* path, std::string* error) {
    if (!Made(error)) return false;
    *path = parent_ + "/" + folder_;
    return true;
  }

 private:
  bool Made(std::string* error);
  bool ClearDir(std::string* error);

  std::string dir_, parent_, base_;
  wlib::Fd parent_fd_;
  std::string folder_;  // its name in the parent; empty until made
  wlib::Fd folder_fd_;
  wlib::Fd file_;
  std::string file_name_;
  mode_t file_mode_ = 0644;
  std::vector<std::string> directories_;
  std::string aside_;
};

/// The prefix of the partial folders beside a patch directory named base.
std::string ReceiveFolderPrefix(const std::string& base);
