# The fuzz drivers as a library, one source per driver and their shared pieces: linked by the
# fuzz targets (fuzz/CMakeLists.txt) and by the corpus replay test (tests/CMakeLists.txt).
add_library(fuzz_drivers STATIC
  ${CMAKE_CURRENT_LIST_DIR}/driver_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/table_driver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/index_driver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dos_values_driver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dos_paths_driver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_driver.cpp)
target_include_directories(fuzz_drivers PUBLIC ${PROJECT_SOURCE_DIR})
find_package(SQLite3 REQUIRED)
target_link_libraries(fuzz_drivers PUBLIC db_table dosdb_sqlite_vtab SQLite::SQLite3)
