// Windows keeps a thread's whole name as its description.
extern const char* const kOsNameOfLongThreadName;
const char* const kOsNameOfLongThreadName = "quarnvale-job-1234567";
