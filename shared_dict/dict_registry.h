// The process's shared dictionaries by name, made from the "shared" member of
// qxhost.conf at start-up and brought up to date at every reload. A
// dictionary, once made, lives as long as the process: every server thread
// of every generation may hold it, so a reload never takes one away.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shared_dict/shared_dict.h"

struct SSharedDeclaration {
  std::string m_name;
  std::uint64_t m_capacity = 0;
};

class CSharedDictRegistry {
 public:
  // A new name makes an empty dictionary; a known one takes the new cap
  // (evicting its least recently used entries down to it). Names left out
  // stay, with their entries and last cap, until the process ends.
  void Declare(const std::vector<SSharedDeclaration>& declarations);
  // nullptr for a name never declared.
  CSharedDict* Find(std::string_view name);

 private:
  std::mutex m_mutex;
  std::map<std::string, std::unique_ptr<CSharedDict>, std::less<>> m_dicts;
};

// The one registry; never destroyed, so no thread outlives a dictionary it holds.
extern CSharedDictRegistry& g_sharedDicts;
