// SPDX-License-Identifier: MIT
// The JSON writer shared by every mode's --json: values in the compact form
// that nlohmann's dump gives, objects and arrays opened and closed by scopes.
// Numbers are plain decimal integers. Names are UTF-8 as they stand; a byte
// that is not UTF-8 becomes U+FFFD, so the document is valid whatever bytes
// a path or a module's names hold.
#pragma once

#include "text.h"

#include <concepts>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

// Layout 3 made the usage rows' "slots" a list, as the segments' is, and
// gave each region its "overflow"; layout 2 made names UTF-8 text; layout 1
// escaped every byte on its own.
constexpr int JSON_SCHEMA = 3;

// ---------------------------------------------------------------------------
// Every document is written as it is made, a segment at a time, in the
// compact form that nlohmann's dump gives: the document of a million
// sections would not fit in memory as nlohmann values. nlohmann escapes the
// strings that hold a byte to escape. Nothing below this part touches the
// text but through it.

struct WRITER {
    std::ostream& out;
    std::string text;  // handed to out every 64 KiB or so
    bool first = true; // the next value opens its object or array, or follows its key
};

// A string as nlohmann writes it; names without a byte to escape, most of
// them, are copied as they are.
void append_string(std::string& out, std::string_view text);

inline void separate(WRITER& w)
{
    if (!w.first)
        w.text += ',';
    w.first = false;
}

// Keys are literals, whose lengths are known where they are written.
inline void key(WRITER& w, std::string_view name)
{
    separate(w);
    w.text += '"';
    w.text += name;
    w.text.append("\":", 2);
    w.first = true;
}

inline void flush(WRITER& w)
{
    w.out << w.text;
    w.text.clear();
}

// An object or an array, open from the scope's construction to its end,
// under a key of the object around it or as a value of the array.
class SCOPE {
public:
    SCOPE(const SCOPE&) = delete;
    SCOPE& operator=(const SCOPE&) = delete;
    ~SCOPE()
    {
        w.text += closing;
        w.first = false;
        if (w.text.size() >= 65536)
            flush(w);
    }

protected:
    SCOPE(WRITER& writer, char bracket, char closing_bracket) : w(writer), closing(closing_bracket)
    {
        separate(w);
        w.text += bracket;
        w.first = true;
    }

private:
    WRITER& w;
    char closing;
};

struct OBJECT : SCOPE {
    explicit OBJECT(WRITER& w) : SCOPE(w, '{', '}') {}
    OBJECT(WRITER& w, std::string_view name) : OBJECT((key(w, name), w)) {}
};

struct ARRAY : SCOPE {
    explicit ARRAY(WRITER& w) : SCOPE(w, '[', ']') {}
    ARRAY(WRITER& w, std::string_view name) : ARRAY((key(w, name), w)) {}
};

// A string escaped once, for a name written many times over.
struct ESCAPED {
    std::string json;
};

inline ESCAPED escaped(std::string_view text)
{
    ESCAPED e;
    append_string(e.json, text);
    return e;
}

template <typename NUMBER>
    requires std::integral<NUMBER>
void value(WRITER& w, NUMBER number)
{
    separate(w);
    if constexpr (std::is_same_v<NUMBER, bool>)
        w.text += number ? "true" : "false";
    else
        append_decimal(w.text, number);
}

inline void value(WRITER& w, std::string_view text)
{
    separate(w);
    append_string(w.text, text);
}

inline void value(WRITER& w, const ESCAPED& text)
{
    separate(w);
    w.text += text.json;
}

// A value that is not there, such as what one image lacks, is null.
template <typename VALUE>
void value(WRITER& w, const std::optional<VALUE>& v)
{
    if (v)
        return value(w, *v);
    separate(w);
    w.text += "null";
}

inline void value(WRITER& w, std::nullopt_t)
{
    value(w, std::optional<bool>());
}

template <typename VALUE>
void field(WRITER& w, std::string_view name, const VALUE& v)
{
    key(w, name);
    value(w, v);
}

// A value known only when known is true.
template <typename VALUE>
std::optional<VALUE> known_if(bool known, VALUE v)
{
    return known ? std::optional<VALUE>(v) : std::nullopt;
}

// A name that may be missing (a null pointer).
inline std::optional<std::string_view> name_of(const char* name)
{
    return known_if(name != nullptr, std::string_view(name ? name : ""));
}

// One document: an object or an array, then the end of its line, handed to
// out whole.
template <typename DOCUMENT, typename BODY>
void write_document(std::ostream& out, BODY body)
{
    WRITER w{out, {}, true};
    {
        const DOCUMENT root(w);
        body(w);
    }
    w.text += '\n';
    flush(w);
}
