# The fuzz targets: fuzz/<name>.cpp builds fuzz_<name>, whose seed corpus is
# fuzz/corpus/<name>. Shared by fuzz/CMakeLists.txt, which builds them, and
# the main build's tests, which run them.
set(VORLAN_FUZZ_TARGETS write_path proc_files config spool_files collector_intake)
