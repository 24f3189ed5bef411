#include "indexd/store/IndexStore.h"
#include "indexd/store/PostgresStore.h"
#include "indexd/store/SqliteStore.h"

#include <libpq-fe.h>

#include <cstring>

namespace tarvik::indexd {

bool IsPostgresLocation(const std::string& location) {
    if (location.starts_with("postgresql://") || location.starts_with("postgres://"))
        return true;
    // A keyword list names at least one keyword; a file name with "=" in it is given as a path
    // ("./a=b") to be taken for a file.
    const auto equals = location.find('=');
    return equals != std::string::npos && location.find('/') > equals &&
           location.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == equals;
}

bool HoldsPassword(const std::string& location) {
    if (!IsPostgresLocation(location))
        return false;
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(location.c_str(), &error);
    PQfreemem(error);
    if (!options)
        return false; // the connection reports what is wrong with it
    bool holds = false;
    for (auto* option = options; option->keyword; ++option)
        if (std::strcmp(option->keyword, "password") == 0 && option->val && *option->val)
            holds = true;
    PQconninfoFree(options);
    return holds;
}

std::unique_ptr<IndexStore> OpenIndexStore(const std::string& location) {
    if (IsPostgresLocation(location))
        return std::make_unique<PostgresStore>(location);
    return std::make_unique<SqliteStore>(location);
}

} // namespace tarvik::indexd
