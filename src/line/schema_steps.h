// The line database's schema steps: one per version, the statements that take the
// schema from the version before to this one, applied in order by init_schema
// (schema.cpp). A new version appends a step; a step once released never changes.
#pragma once

#include <vector>

namespace vesk::line {

struct SchemaStep {
    int version;
    std::vector<const char*> statements;
};

// Every step, in the order of their versions (1 to schema_version).
const std::vector<SchemaStep>& schema_steps();

} // namespace vesk::line
