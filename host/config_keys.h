// Member keys of the configuration as the text holds them. The JSON parser
// hands keys over as C strings, which end at a NUL: a key written with
// \u0000 would name its server cut short, and two servers could seem one.
#pragma once

#include <string>
#include <vector>

struct cJSON;

// The keys of object's members, in order, each whole. text is what root was
// parsed from; object is a node of root. A key that cannot be found again in
// the text is the parser's own.
std::vector<std::string> WholeMemberKeys(const char* text, const cJSON* root, const cJSON* object);
