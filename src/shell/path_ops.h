// Path rules of the path service (POSIX paths, as Node's path module words them).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sorvio::shell::pathops {

std::string normalize(const std::string& path);  // "" → "."; keeps a leading "/"; drops a trailing "/"
std::string join(const std::vector<std::string>& parts);
std::string resolve(const std::vector<std::string>& parts, const std::string& cwd);
std::string dirname(const std::string& path);
std::string basename(const std::string& path, const std::string& ext = "");
std::string extname(const std::string& path);
bool is_absolute(const std::string& path);

// The folder a name of the path service stands for ("AppData", "Home", …);
// nullopt for an unknown name or a folder the system does not define.
std::optional<std::string> base_directory(const std::string& name, const std::string& identifier);

}  // namespace sorvio::shell::pathops
