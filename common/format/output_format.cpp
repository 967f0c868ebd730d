/*
 * Appends output bytes to the driver's buffer; the first refusal sets EFBIG, and room then refuses
 * every later request, however small.
 */
#include "output_format.hpp"

#include <cerrno>
#include <cstring>

unsigned char* no_room(output_sink& sink) {
    sink.error = EFBIG;
    return nullptr;
}

bool put(output_sink& sink, std::span<const unsigned char> bytes) {
    unsigned char* at = room(sink, bytes.size());
    if (at == nullptr) {
        return false;
    }
    std::memcpy(at, bytes.data(), bytes.size());
    sink.used += bytes.size();
    return true;
}

bool write_nothing(output_sink&, std::uint32_t) { return true; }
