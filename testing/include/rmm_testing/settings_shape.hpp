// The shape of a settings record and a document placing one value at a key path: what the
// tests of the diagnostic bundle's readable-settings tables check those tables against.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/pfr.hpp>

namespace rmm_testing {

// The number of scalar fields of a record, its nested records counted by their fields.
template <class T>
constexpr std::size_t leaf_count();

template <class T, std::size_t... I>
constexpr std::size_t leaf_sum(std::index_sequence<I...>) {
    return (leaf_count<boost::pfr::tuple_element_t<I, T>>() + ... + 0);
}

template <class T>
constexpr std::size_t leaf_count() {
    if constexpr (std::is_class_v<T> && std::is_aggregate_v<T>)
        return leaf_sum<T>(std::make_index_sequence<boost::pfr::tuple_size_v<T>>{});
    else
        return 1;
}

// A YAML document holding only `path` ("a.b.c"), with `leaf` as its value.
inline std::string document_at(std::string_view path, const std::string& leaf) {
    std::string out;
    std::string indent;
    for (std::size_t at = 0;;) {
        const std::size_t dot = path.find('.', at);
        out += indent + std::string(path.substr(at, dot - at)) + ":";
        if (dot == std::string_view::npos) break;
        out += "\n";
        indent += "  ";
        at = dot + 1;
    }
    return out + " " + leaf + "\n";
}

}  // namespace rmm_testing
