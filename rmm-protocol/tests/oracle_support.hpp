// Test support: bridges between our message records and the protoc-generated oracle
// (libprotobuf reflection), and deterministic fillers for both sides.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>

#include "rmm_protocol/codec.hpp"
#include "rmm_protocol/wire.hpp"

namespace oracle_support {

namespace pb = google::protobuf;
using rmm_protocol::ByteVec;
using rmm_protocol::schema::Kind;

inline std::string serialize_deterministic(const pb::Message& m) {
    std::string out;
    {
        pb::io::StringOutputStream sos(&out);
        pb::io::CodedOutputStream cos(&sos);
        cos.SetSerializationDeterministic(true);
        m.SerializeToCodedStream(&cos);
    }
    return out;
}

inline ByteVec to_bytes(const std::string& s) {
    return ByteVec(s.begin(), s.end());
}
inline std::string to_string(const ByteVec& v) {
    return std::string(v.begin(), v.end());
}

// Copies our record into an oracle message, field by field through our table (numbers are
// resolved in the oracle's descriptor; a number it lacks fails the test).
template <class T>
void to_oracle(const T& ours, pb::Message& m);

template <class T, class F>
void put_field(const T& ours, const F& f, pb::Message& m) {
    const pb::Descriptor* d = m.GetDescriptor();
    const pb::Reflection* r = m.GetReflection();
    const auto& v = ours.*(f.member);
    if constexpr (F::kKind == Kind::OneOf) {
        if (!v) return;
        const auto tag = F::OneOfTraits::kMembers[v->index()].tag;
        const pb::FieldDescriptor* fd = d->FindFieldByNumber(static_cast<int>(tag));
        ASSERT_NE(fd, nullptr) << T::kName << " lacks one-of tag " << tag;
        std::visit([&](const auto& child) { to_oracle(child, *r->MutableMessage(&m, fd)); }, *v);
    } else {
        const pb::FieldDescriptor* fd = d->FindFieldByNumber(static_cast<int>(F::kNumber));
        ASSERT_NE(fd, nullptr) << T::kName << " lacks field " << F::kNumber;
        if constexpr (F::kKind == Kind::String || F::kKind == Kind::Bytes) {
            if (!v.empty()) r->SetString(&m, fd, v);
        } else if constexpr (F::kKind == Kind::OptionalString) {
            if (v) r->SetString(&m, fd, *v);
        } else if constexpr (F::kKind == Kind::RepeatedString) {
            for (const auto& s : v) r->AddString(&m, fd, s);
        } else if constexpr (F::kKind == Kind::Bool) {
            if (v) r->SetBool(&m, fd, v);
        } else if constexpr (F::kKind == Kind::Int32) {
            if (v) r->SetInt32(&m, fd, v);
        } else if constexpr (F::kKind == Kind::Uint32) {
            if (v) r->SetUInt32(&m, fd, v);
        } else if constexpr (F::kKind == Kind::Int64) {
            if (v) r->SetInt64(&m, fd, v);
        } else if constexpr (F::kKind == Kind::Uint64) {
            if (v) r->SetUInt64(&m, fd, v);
        } else if constexpr (F::kKind == Kind::Float) {
            if (v != 0) r->SetFloat(&m, fd, v);
        } else if constexpr (F::kKind == Kind::Double) {
            if (v != 0) r->SetDouble(&m, fd, v);
        } else if constexpr (F::kKind == Kind::Map) {
            for (const auto& [key, value] : v) {
                pb::Message* entry = r->AddMessage(&m, fd);
                const pb::Reflection* er = entry->GetReflection();
                er->SetString(entry, entry->GetDescriptor()->FindFieldByNumber(1), key);
                er->SetString(entry, entry->GetDescriptor()->FindFieldByNumber(2), value);
            }
        } else if constexpr (F::kKind == Kind::Message) {
            if (v) to_oracle(*v, *r->MutableMessage(&m, fd));
        } else {
            for (const auto& child : v) to_oracle(child, *r->AddMessage(&m, fd));
        }
    }
}

template <class T>
void to_oracle(const T& ours, pb::Message& m) {
    T::fields().apply([&](const auto&... f) { (put_field(ours, f, m), ...); });
}

// Fills every field of an oracle message (and of its nested messages, up to `depth`) with
// distinct non-default values: negative signed integers, values above 2^31 for unsigned
// ones, non-UTF-8 bytes, repeated strings with an empty element, map entries out of key
// order, presence-tracked strings present and empty on even numbers, and (optionally) one
// repeated-message element at its defaults. One-ofs are left to the caller.
inline void fill_oracle(pb::Message& m, int depth = 3, bool empty_elements = true) {
    const pb::Descriptor* d = m.GetDescriptor();
    const pb::Reflection* r = m.GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
        const pb::FieldDescriptor* fd = d->field(i);
        if (fd->real_containing_oneof() != nullptr) continue;
        const int n = fd->number();
        const std::string tag = std::string(fd->name());
        if (fd->is_map()) {
            for (const char* k : {"TERM", "A_B", "LANG", "zz"}) {
                pb::Message* entry = r->AddMessage(&m, fd);
                entry->GetReflection()->SetString(entry,
                                                  entry->GetDescriptor()->FindFieldByNumber(1), k);
                entry->GetReflection()->SetString(
                    entry, entry->GetDescriptor()->FindFieldByNumber(2), std::string("v-") + k);
            }
            continue;
        }
        if (fd->is_repeated()) {
            if (fd->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING) {
                r->AddString(&m, fd, "first-" + tag);
                r->AddString(&m, fd, "");
                r->AddString(&m, fd, "läst");
            } else if (fd->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && depth > 0) {
                fill_oracle(*r->AddMessage(&m, fd), depth - 1, empty_elements);
                if (empty_elements)
                    r->AddMessage(&m, fd);  // an element with every field at its default
            }
            continue;
        }
        switch (fd->cpp_type()) {
            case pb::FieldDescriptor::CPPTYPE_STRING:
                if (fd->type() == pb::FieldDescriptor::TYPE_BYTES)
                    r->SetString(&m, fd, std::string("\xff\x00\xfe", 3) + tag);
                else if (fd->has_presence() && n % 2 == 0)
                    r->SetString(&m, fd, "");
                else
                    r->SetString(&m, fd, "v-" + tag + "-\xc3\xa9");
                break;
            case pb::FieldDescriptor::CPPTYPE_BOOL:
                r->SetBool(&m, fd, true);
                break;
            case pb::FieldDescriptor::CPPTYPE_INT32:
                r->SetInt32(&m, fd, -(n * 1000 + 7));
                break;
            case pb::FieldDescriptor::CPPTYPE_UINT32:
                r->SetUInt32(&m, fd, 4000000000U + static_cast<unsigned>(n));
                break;
            case pb::FieldDescriptor::CPPTYPE_INT64:
                r->SetInt64(&m, fd, -(static_cast<std::int64_t>(n) << 40));
                break;
            case pb::FieldDescriptor::CPPTYPE_UINT64:
                r->SetUInt64(&m, fd, (1ULL << 63) + static_cast<unsigned>(n));
                break;
            case pb::FieldDescriptor::CPPTYPE_FLOAT:
                r->SetFloat(&m, fd, 1.5F * static_cast<float>(n));
                break;
            case pb::FieldDescriptor::CPPTYPE_DOUBLE:
                r->SetDouble(&m, fd, -2.25 * n);
                break;
            case pb::FieldDescriptor::CPPTYPE_MESSAGE:
                if (depth > 0) fill_oracle(*r->MutableMessage(&m, fd), depth - 1, empty_elements);
                break;
            default:
                break;
        }
    }
}

inline ::testing::AssertionResult oracle_equal(const pb::Message& expected,
                                               const pb::Message& actual) {
    pb::util::MessageDifferencer diff;
    std::string report;
    diff.ReportDifferencesToString(&report);
    if (diff.Compare(expected, actual)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << report;
}

}  // namespace oracle_support
