// Canonical bytes of a command and the Ed25519 signature check over them.
#pragma once

#include "rmm_protocol/command_envelope.hpp"
#include "rmm_protocol/wire.hpp"

namespace rmm_protocol::command_signature {

// The envelope re-encoded with `signature` and `signing_key_id` left empty: fields in
// ascending number, defaults omitted, timestamps and nested messages written when present,
// `env` entries in ascending key-byte order. Only the decoded values count: unknown fields,
// wire order, duplicates and non-shortest varints of the sender do not survive. Pure.
ByteVec canonical_command_bytes(const CommandEnvelope& envelope);

// True only when `signature` (64 bytes: R then S) is a valid RFC 8032 Ed25519 signature of
// `message` under the 32-byte `public_key`; false for every other outcome (wrong lengths,
// a key that is not a curve point, S not below the group order, a failing equation).
// Logs nothing. Pure; safe on any thread.
bool verify(ByteSpan message, ByteSpan signature, ByteSpan public_key) noexcept;

}  // namespace rmm_protocol::command_signature
