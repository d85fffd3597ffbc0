// SPDX-License-Identifier: MIT
// The JSON writer's strings, escaped by nlohmann where they hold a byte to
// escape.
#include "json.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace {
using JSON = nlohmann::ordered_json;
}

void append_string(std::string& out, std::string_view text)
{
    const bool plain =
        std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
    if (!plain) {
        out += JSON(std::string(text)).dump(-1, ' ', false, JSON::error_handler_t::replace);
        return;
    }
    out += '"';
    out += text;
    out += '"';
}
