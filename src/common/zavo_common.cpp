#include "common/zavo_common.hpp"

// Not built yet: the log channels, retention and system helpers come with the
// log-files work; until then nothing is written and every call reports failure.

extern "C" {

void mLogInit(int, int) {}
int mlog(unsigned, const char*, ...) { return 0; }
void iot_log_init(int, int) {}
int zavoe_log(unsigned, const char*, ...) { return 0; }
void clean_dir_log(void) {}
void check_disk_statfs(void) {}
int set_imei(const char*) { return 0; }

}  // extern "C"
