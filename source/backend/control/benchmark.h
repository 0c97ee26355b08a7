// The built-in benchmark: a scene and the render options that go with it,
// written to files of the caller's choice.
#ifndef QEL_BACKEND_CONTROL_BENCHMARK_H
#define QEL_BACKEND_CONTROL_BENCHMARK_H

namespace qel
{

// The benchmark scene in the scene language, one zero-terminated text.
extern const char Benchmark_File[];
// Its render options as INI lines ("key=value"), one zero-terminated text.
extern const char Benchmark_Options[];

// Writes the scene to the first file and the options to the second,
// creating or truncating each. False when a file cannot be opened or a write
// (the closing flush included) fails; a file written so far stays, and the
// options file is not touched once the scene file has failed.
bool Write_Benchmark_File(const char* sceneFileName, const char* iniFileName);

// The benchmark's version: 0x201, shown as its high and low bytes (2.01).
int Get_Benchmark_Version();

} // namespace qel

#endif
