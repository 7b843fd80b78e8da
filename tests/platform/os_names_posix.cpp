// Linux keeps 15 bytes of a thread's name.
extern const char* const kOsNameOfLongThreadName;
const char* const kOsNameOfLongThreadName = "quarnvale-job-1";
