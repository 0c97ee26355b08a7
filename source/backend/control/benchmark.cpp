/*
 * Holds the render options of the built-in benchmark and writes them, with the scene text, to two
 * files. Write_Benchmark_File passes the scene and then the options through one helper, which
 * reports success only when the open, write, flush and close have all worked. The scene text is
 * only declared in the header and defined in its own source file. Nothing here changes shared
 * state, so the only effects are on the two files.
 */
#include "backend/control/benchmark.h"

#include <cstdio>
#include <cstring>

namespace qel
{

// The adjacent literals are joined by the compiler into one string, so each line needs its own \n;
// without it two options would run together into one. The header's extern declaration gives this
// const array external linkage, which it would otherwise lack. Input_File_Name is fixed as
// benchmark.qel and does not follow the name given to Write_Benchmark_File. Width and Height match
// the 512 x 512 pixels named in the scene's opening comment.
const char Benchmark_Options[] = "All_Console=On\n"
                                 "All_File=\n"
                                 "Antialias_Depth=3\n"
                                 "Antialias=On\n"
                                 "Antialias_Gamma=2.5\n"
                                 "Antialias_Threshold=0.3\n"
                                 "Bits_Per_Color=8\n"
                                 "Bounding=On\n"
                                 "Bounding_Method=1\n"
                                 "Bounding_Threshold=3\n"
                                 "Clock=0\n"
                                 "Continue_Trace=Off\n"
                                 "Clockless_Animation=off\n"
                                 "Cyclic_Animation=Off\n"
                                 "Debug_Console=On\n"
                                 "Display=Off\n"
                                 "Display_Gamma=2.2\n"
                                 "Dither=off\n"
                                 "End_Column=1\n"
                                 "End_Row=1\n"
                                 "Fatal_Console=On\n"
                                 "Fatal_Error_Command=\n"
                                 "Fatal_Error_Return=I\n"
                                 "Field_Render=Off\n"
                                 "Final_Clock=1\n"
                                 "Final_Frame=1\n"
                                 "Grayscale_Output=off\n"
                                 "Height=512\n"
                                 "High_Reproducibility=off\n"
                                 "Initial_Clock=0\n"
                                 "Initial_Frame=1\n"
                                 "Include_Header=\n"
                                 "Input_File_Name=benchmark.qel\n"
                                 "Jitter_Amount=0.3\n"
                                 "Jitter=On\n"
                                 "Light_Buffer=On\n"
                                 "Odd_Field=Off\n"
                                 "Output_Alpha=Off\n"
                                 "Output_File_Name=\n"
                                 "Output_File_Type=n\n"
                                 "Output_To_File=Off\n"
                                 "Palette=3\n"
                                 "Pause_When_Done=Off\n"
                                 "Post_Frame_Command=\n"
                                 "Post_Frame_Return=I\n"
                                 "Post_Scene_Command=\n"
                                 "Post_Scene_Return=I\n"
                                 "Preview_End_Size=1\n"
                                 "Preview_Start_Size=1\n"
                                 "Pre_Frame_Command=\n"
                                 "Pre_Frame_Return=I\n"
                                 "Pre_Scene_Command=\n"
                                 "Pre_Scene_Return=I\n"
                                 "Quality=9\n"
                                 "Radiosity_From_File=off\n"
                                 "Radiosity_To_File=off\n"
                                 "Radiosity_Vain_Pretrace=on\n"
                                 "Real_Time_Raytracing=off\n"
                                 "Remove_Bounds=On\n"
                                 "Render_Block_Size=16\n"
                                 "Render_Block_Step=0\n"
                                 "Render_Console=On\n"
                                 "Render_Pattern=0\n"
                                 "Sampling_Method=1\n"
                                 "Split_Unions=Off\n"
                                 "Start_Column=0\n"
                                 "Start_Row=0\n"
                                 "Statistic_Console=On\n"
                                 "Subset_End_Frame=1\n"
                                 "Subset_Start_Frame=1\n"
                                 "Test_Abort_Count=0\n"
                                 "Test_Abort=Off\n"
                                 "User_Abort_Command=\n"
                                 "User_Abort_Return=I\n"
                                 "Verbose=On\n"
                                 "Version=3.7\n"
                                 "Warning_Console=On\n"
                                 "Width=512\n";

namespace
{

// Writes a whole text to a new or truncated file. The close is checked as
// well: buffered bytes that cannot be flushed are a failed write.
bool WriteTextFile(const char* fileName, const char* text)
{
    // A null name counts as a failed write, so callers need not check their names first.
    if (fileName == nullptr)
        return false;
    // Text mode lets the platform translate line ends, so the file may be longer than the text in
    // memory. The count returned by fwrite still refers to the characters passed in.
    std::FILE* file = std::fopen(fileName, "w");
    if (file == nullptr)
        return false;
    // The length leaves out the terminating zero, which therefore does not reach the file.
    const std::size_t length = std::strlen(text);
    bool ok = std::fwrite(text, 1, length, file) == length;
    // The call stands to the left of && so that it runs even when an earlier step has failed; with
    // ok first, it would be skipped. On a full disk fwrite may succeed into the buffer, and the
    // failure only shows up here.
    ok = std::fflush(file) == 0 && ok;
    ok = std::ferror(file) == 0 && ok;
    // Written the same way for a stronger reason: skipping the close after a failed write would
    // leak the open file.
    ok = std::fclose(file) == 0 && ok;
    return ok;
}

} // namespace

// The two names must refer to different files, because the second open truncates and would replace
// the scene with the options.
bool Write_Benchmark_File(const char* sceneFileName, const char* iniFileName)
{
    // Returning here leaves an existing options file as it was when the scene could not be
    // written.
    if (!WriteTextFile(sceneFileName, Benchmark_File))
        return false;
    return WriteTextFile(iniFileName, Benchmark_Options);
}

int Get_Benchmark_Version()
{
    // The major number sits in the higher byte, so versions compare correctly as plain integers:
    // 0x201 is 513 and thus above 0x1FF, which is 511.
    return 0x201;
}

} // namespace qel
