// Reads arbitrary bytes as the content of a user data file: a fixed scene
// opens the file with #fopen and reads it to its end with #read, into
// identifiers of every kind, into array elements, by values and by whole
// lines, while it writes text and binary numbers to a second file. A parse
// error ends the input; the loop is bounded by a counter in the scene. The
// file is found through a front end on a thread of its own that knows only
// that one file; the private folder goes at exit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "backend/parser/parser.h"
#include "backend/scene/scenedata.h"
#include "base/fileinputoutput.h"
#include "base/platformbase.h"
#include "base/qelms.h"
#include "base/qelmscpp.h"
#include "base/textstream.h"
#include "base/types.h"
#include "base/unicode.h"

namespace
{

// A private folder with the data file and the file the scene writes.
std::string MakeFolder()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    std::string pattern = base + "/qeldatafuzzXXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr)
        std::abort();
    return buf.data();
}

// Answers every find-file request with the data file's name. Other messages
// (errors, warnings, notices of created files) are dropped.
class FrontEnd
{
public:
    explicit FrontEnd(const std::string& dataFile) : name(qel_base::UTF8toUCS2Lenient(dataFile))
    {
        std::promise<QELMSAddress> ready;
        std::future<QELMSAddress> address = ready.get_future();
        std::thread(
            [this, &ready]()
            {
                QELMSContext c = nullptr;
                QELMS_OpenContext(&c);
                QELMSAddress a = QELMSInvalidAddress;
                QELMS_GetContextAddress(c, &a);
                QELMS_InstallReceiver(c, &Answer, qel_base::FourCC("FAcc"), kQELMSType_WildCard, this);
                ready.set_value(a);
                for (;;)
                    QELMS_ProcessMessages(c, true, true);
            })
            .detach();
        addr = address.get();
    }

    QELMSAddress Address() const { return addr; }

private:
    static int Answer(QELMSObject* msg, QELMSObject* reply, int, void* pd)
    {
        auto* self = static_cast<FrontEnd*>(pd);
        QELMSType ident = 0;
        QELMSMsg_GetMessageIdentifier(msg, &ident);
        if (ident == qel_base::FourCC("FinF"))
            QELMSUtil_SetUCS2String(reply, qel_base::FourCC("RFil"), self->name.c_str());
        return 0;
    }

    const qel_base::UCS2String name;
    QELMSAddress addr = QELMSInvalidAddress;
};

// Runs the scene as a parse task: every token up to the end of the scene.
class DataFileTask : public qel::Parser
{
public:
    DataFileTask(const std::shared_ptr<qel::SceneData>& sd, const std::string& text)
        : Parser(sd, false, 0.0), text(text)
    {
    }
    ~DataFileTask() override { Stop(); }

protected:
    void Run() override
    {
        auto* bytes =
            new qel_base::IMemStream(reinterpret_cast<const unsigned char*>(text.data()), text.size(), 13);
        Initialize_Tokenizer(new qel_base::ITextStream(u"datafile.qel", bytes));
        while (!CurrentToken().End_Of_File)
            Get_Token();
    }

private:
    const std::string& text;
};

struct Setup
{
    Setup() : folder(MakeFolder()), data(folder + "/data.txt"), frontend(data)
    {
        scene = "#declare N = 0;\n"
                "#fopen F \"" +
                data +
                "\" read\n"
                "#fopen W \"" +
                folder +
                "/copy.txt\" write\n"
                "#while (defined(F) & N < 2000)\n"
                "  #switch (mod(N, 5))\n"
                "  #case (0) #read(F, A, B) #break\n"
                "  #case (1) #read(F, text, T) #break\n"
                "  #case (2) #declare R = array[2]; #read(F, R[1]) #break\n"
                "  #case (3) #read(F, A, text, T C) #break\n"
                "  #else #read(F, B, A, T) #end\n"
                "  #if (N < 50) #write(W, uint8 N, sint16be -N, \",\", N) #end\n"
                "  #declare N = N + 1;\n"
                "#end\n"
                "#fclose W\n";
    }

    std::string folder;
    std::string data;
    FrontEnd frontend;
    std::string scene;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static qel_base::DefaultPlatformBase platform;
    static Setup* setup = []()
    {
        auto* made = new Setup();
        std::atexit(
            []()
            {
                std::error_code ignored;
                std::filesystem::remove_all(setup->folder, ignored);
            });
        return made;
    }();

    std::FILE* f = std::fopen(setup->data.c_str(), "wb");
    if (f == nullptr)
        std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size)
        std::abort();
    std::fclose(f);

    auto scene = std::make_shared<qel::SceneData>();
    scene->backendAddress = setup->frontend.Address();
    scene->frontendAddress = setup->frontend.Address();
    scene->sceneId = 1;
    scene->languageVersion = 370;
    auto task = std::make_unique<DataFileTask>(scene, setup->scene);
    std::promise<void> done;
    task->Start([&done]() { done.set_value(); });
    done.get_future().wait();
    std::unique_ptr<qel::Task::TaskData> threadData(task->GetDataPtr());
    task.reset();
    return 0;
}
