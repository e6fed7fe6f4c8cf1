/*
 * Maps names to dictionaries under one mutex. Find returns a plain pointer that is used after the
 * mutex is released, which holds only because nothing here erases an entry.
 */
#include "shared_dict/dict_registry.h"

CSharedDictRegistry& g_sharedDicts = *new CSharedDictRegistry;

// A name listed twice ends with the later cap.
void CSharedDictRegistry::Declare(const std::vector<SSharedDeclaration>& declarations) {
  const std::lock_guard lock(m_mutex);
  for (const SSharedDeclaration& declared : declarations) {
    const auto known = m_dicts.find(declared.m_name);
    if (known != m_dicts.end())
      known->second->SetCapacity(declared.m_capacity);
    else
      m_dicts.emplace(declared.m_name, std::make_unique<CSharedDict>(declared.m_capacity));
  }
}

CSharedDict* CSharedDictRegistry::Find(std::string_view name) {
  const std::lock_guard lock(m_mutex);
  const auto known = m_dicts.find(name);
  return known == m_dicts.end() ? nullptr : known->second.get();
}
