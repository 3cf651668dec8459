#include "config/compiled.h"

std::string datNameFor(const std::string& configPath) {
  size_t componentStart = configPath.find_last_of("\\/:");
  componentStart = componentStart == std::string::npos ? 0 : componentStart + 1;
  size_t dot = configPath.rfind('.');
  std::string base = configPath;
  if (dot != std::string::npos && dot >= componentStart) base.erase(dot);
  return base + ".DAT";
}
