// DOS path names: a table name becomes DRIVE:\DIRECTORY\BASE.EXT, upper-cased, with the current
// drive and directory filled in, and then NAME.DB and NAME.IDX.
#pragma once

#include <cstdint>

char* path_canonical(char* name, char* buffer, std::int16_t size);
char* path_data_file(char* name, char* buffer, std::int16_t size);
char* path_index_file(char* name, char* buffer, std::int16_t size);
char* path_set_ext(char* path, const char* ext);

// The steps of path_canonical: each writes a NUL-terminated result into `out` (capacity `size`)
// and gives its length, or -1.
std::int16_t path_drive_part(const char* name, char* out, std::int16_t size);
std::int16_t path_full_drive(const char* drive_part, char* out, std::int16_t size);
std::int16_t path_dir_part(const char* name, char* out, std::int16_t size);
std::int16_t path_full_dir(const char* full_drive, const char* dir_part, char* out, std::int16_t size);
std::int16_t path_base_part(const char* name, char* out, std::int16_t size);
std::int16_t path_ext_part(const char* name, char* out, std::int16_t size);
