// The application's own folders (config, data, cache) known by what they are
// on disk, the device and inode of each, however a path reaches them: spelled
// out, through a link to them or to a folder above them, or a bind mount.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sorvio::shell {

enum class OwnPlace {
  Outside,        // not ours
  RecordsFolder,  // the data folder itself, where the page keeps its records
  Record,         // one of the page's records right inside the data folder
  Inside,         // anything else in our folders, or one of them
};

// The page's own records: its rename history, the journal of an apply and a
// history file put aside because it could not be read.
bool is_record_name(std::string_view name);

class OwnStorage {
 public:
  // `folders`: every folder of ours; `records`: the one holding the records.
  OwnStorage(std::vector<std::string> folders, std::string records);

  // Where `path` lies once its links are followed.
  OwnPlace place(const std::string& path) const;
  // True when moving or removing `path` itself (not what a link there points
  // at) would take one of our folders with it.
  bool holds_own(const std::string& path) const;

  // Whether service|command may act on these paths, as the service names
  // them (a move's ends first). Our folders are the page's only through its
  // records; a move between a record and a user's folder is refused.
  bool allows(const std::string& service, const std::string& command, const std::vector<std::string>& paths) const;

 private:
  std::vector<std::string> folders_;
  std::string records_;
};

}  // namespace sorvio::shell
