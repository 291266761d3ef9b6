// The values driver (fuzz/drivers.h): the input as an encoded field string for the decoder and
// the typed getters, checked against a plain decoding; the same bytes encoded and decoded back;
// typed values put and got back.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "dos/values.h"
#include "fuzz/driver_support.h"
#include "fuzz/drivers.h"
#include "platform/platform.h"

namespace fuzz_drivers {
namespace {

// The decoding of a field string, done plainly: the bytes it stands for, and whether it ends
// with an escape byte right before its terminator.
std::vector<std::uint8_t> reference_decode(const std::uint8_t* s, bool* dangling) {
    std::vector<std::uint8_t> out;
    *dangling = false;
    while (*s != 0) {
        if (*s != 0x80) {
            out.push_back(*s++);
            continue;
        }
        if (s[1] == 0) {
            *dangling = true;
            break;
        }
        if (s[1] == 0x80) out.push_back(0x80);
        else out.insert(out.end(), s[1], 0);
        s += 2;
    }
    return out;
}

std::vector<std::uint8_t> reference_encode(const std::uint8_t* src, std::size_t len) {
    std::vector<std::uint8_t> out;
    std::size_t zeros = 0;
    auto flush = [&] {
        while (zeros > 0) {
            const std::size_t n = std::min<std::size_t>(zeros, 127);
            out.push_back(0x80);
            out.push_back(static_cast<std::uint8_t>(n));
            zeros -= n;
        }
    };
    for (std::size_t i = 0; i < len; ++i) {
        if (src[i] == 0) {
            ++zeros;
            continue;
        }
        flush();
        if (src[i] == 0x80) out.push_back(0x80);
        out.push_back(src[i]);
    }
    flush();
    out.push_back(0);
    return out;
}

// A getter's value against the decoded bytes: all of them for a field of the value's size, the
// decoded ones for a shorter field.
template <typename T>
void check_getter(const char* what, T value, const std::vector<std::uint8_t>& decoded, bool dangling,
                  std::string& problems) {
    if (dangling || decoded.empty() || decoded.size() > sizeof(T)) return;
    std::uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    if (std::memcmp(bytes, decoded.data(), decoded.size()) != 0)
        note(problems, std::string(what) + " gave other bytes than the field holds");
}

template <typename T, typename Put, typename Get>
void typed_round_trip(const char* what, const std::uint8_t* data, std::size_t size, Put put, Get get, std::size_t room,
                      std::string& problems) {
    std::uint8_t bytes[sizeof(T)] = {};
    if (size > 0) std::memcpy(bytes, data, std::min(size, sizeof(T)));
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    std::vector<char> buffer(room);
    if (put(value, buffer.data()) != buffer.data())
        note(problems, std::string(what) + ": the setter did not give its buffer");
    const std::vector<std::uint8_t> expected = reference_encode(bytes, sizeof(T));
    if (std::memcmp(buffer.data(), expected.data(), expected.size()) != 0)
        note(problems, std::string(what) + ": the setter wrote another encoding");
    const T back = get(buffer.data());
    if (std::memcmp(&back, bytes, sizeof(T)) != 0) note(problems, std::string(what) + ": the value did not come back");
}

}  // namespace

std::string run_dos_values(const std::uint8_t* data, std::size_t size) {
    data = real_bytes(data);
    std::string problems;
    platform_start();
    const PlatCounters start = plat_counters();

    // The bytes as a field string, up to their first NUL, in a block that ends at its terminator.
    const std::size_t n = strnlen(reinterpret_cast<const char*>(data), size);
    std::vector<char> field(n + 1);
    if (n > 0) std::memcpy(field.data(), data, n);
    field[n] = '\0';
    bool dangling = false;
    const std::vector<std::uint8_t> decoded =
        reference_decode(reinterpret_cast<const std::uint8_t*>(field.data()), &dangling);

    // Room for the most a string of n bytes can decode to: 255 zero bytes for every two of them.
    const std::size_t room = std::max<std::size_t>(255 * ((n + 1) / 2), 1);
    constexpr std::uint8_t kFill = 0xA5;
    std::vector<std::uint8_t> out(room, kFill);
    val_decode(field.data(), out.data());
    if (!dangling) {
        if (!decoded.empty() && std::memcmp(out.data(), decoded.data(), decoded.size()) != 0)
            note(problems, "val_decode wrote other bytes");
        for (std::size_t i = decoded.size(); i < room; ++i) {
            if (out[i] != kFill) {
                note(problems, "val_decode wrote beyond the decoded bytes");
                break;
            }
        }
    }
    check_getter("val_get_char", val_get_char(field.data()), decoded, dangling, problems);
    check_getter("val_get_short", val_get_short(field.data()), decoded, dangling, problems);
    check_getter("val_get_long", val_get_long(field.data()), decoded, dangling, problems);
    check_getter("val_get_float", val_get_float(field.data()), decoded, dangling, problems);
    check_getter("val_get_double", val_get_double(field.data()), decoded, dangling, problems);

    // The raw bytes encoded and decoded back.
    const std::size_t len = std::min<std::size_t>(size, INT16_MAX);
    std::vector<char> encoded(2 * len + 1);
    if (val_encode(data, static_cast<std::int16_t>(len), encoded.data()) != encoded.data())
        note(problems, "val_encode did not give its buffer");
    const std::vector<std::uint8_t> expected = reference_encode(data, len);
    if (std::memcmp(encoded.data(), expected.data(), expected.size()) != 0)
        note(problems, "val_encode wrote another encoding");
    std::vector<std::uint8_t> back(std::max<std::size_t>(len, 1));
    val_decode(encoded.data(), back.data());
    if (len > 0 && std::memcmp(back.data(), data, len) != 0) note(problems, "encoded bytes did not decode back");

    typed_round_trip<char>("char", data, size, val_put_char, val_get_char, 3, problems);
    typed_round_trip<std::int16_t>("short", data, size, val_put_short, val_get_short, 5, problems);
    typed_round_trip<std::int32_t>("long", data, size, val_put_long, val_get_long, 9, problems);
    typed_round_trip<float>("float", data, size, val_put_float, val_get_float, 9, problems);
    typed_round_trip<double>("double", data, size, val_put_double, val_get_double, 17, problems);

    const std::string left = leftovers(start);
    if (!left.empty()) note(problems, left);
    return problems;
}

}  // namespace fuzz_drivers
