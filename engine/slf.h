// C interface of the point-list library (libslf / slf.dll).
//
// ZEVSLF_WebProcess reads the point file at filePath (UTF-8, NUL-terminated)
// and fills the result record; key is a NUL-terminated UTF-8 text the file
// may demand. It returns SLF_SUCCESS (1) on success; every other value is a
// failure, after which the record must not be read.
#ifndef LOCALSERVICE_SLF_H
#define LOCALSERVICE_SLF_H

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#  if defined(SLF_BUILDING_LIBRARY)
#    define SLF_API __declspec(dllexport)
#  else
#    define SLF_API __declspec(dllimport)
#  endif
#else
#  define SLF_API __attribute__((visibility("default")))
#endif

extern "C" SLF_API int ZEVSLF_WebProcess(const char* filePath, const char* key, void* result);

constexpr int SLF_SUCCESS = 1;

// Result record: a 32-bit point count, then room for SLF_MAX_POINTS points of
// five 32-bit IEEE floats (x, y, p, t, z), all little-endian; 10004 bytes.
constexpr std::size_t SLF_MAX_POINTS = 500;
constexpr std::size_t SLF_POINT_FLOATS = 5;
constexpr std::size_t SLF_POINT_SIZE = SLF_POINT_FLOATS * 4;
constexpr std::size_t SLF_COUNT_OFFSET = 0;
constexpr std::size_t SLF_POINTS_OFFSET = 4;
constexpr std::size_t SLF_POINTS_SIZE = SLF_MAX_POINTS * SLF_POINT_SIZE;
constexpr std::size_t SLF_RECORD_SIZE = SLF_POINTS_OFFSET + SLF_POINTS_SIZE;

// The record as a struct, for little-endian hosts.
struct SlfPoint {
    float x;
    float y;
    float p;
    float t;
    float z;
};

struct SlfRecord {
    std::uint32_t count;
    SlfPoint points[SLF_MAX_POINTS];
};

static_assert(sizeof(SlfPoint) == SLF_POINT_SIZE, "points are packed floats");
static_assert(sizeof(SlfRecord) == SLF_RECORD_SIZE, "the record is 10004 bytes");
static_assert(offsetof(SlfRecord, points) == SLF_POINTS_OFFSET, "points follow the count");

#endif // LOCALSERVICE_SLF_H
