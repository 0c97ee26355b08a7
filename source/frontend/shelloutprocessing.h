// Shell-out commands: user commands attached to six moments of a render,
// their parameter expansion, and the actions their return codes ask for.
//
// Running a process is the platform's business. This class runs nothing: it
// reports shell-outs as unsupported, so configured commands are skipped and
// their return actions never apply. A platform that does run commands
// derives from it and overrides the process operations; it must hand the
// command and its expanded parameters to the system as they are, without a
// shell that would give the expanded texts (file and scene names) a meaning
// of their own.
#ifndef QEL_FRONTEND_SHELLOUTPROCESSING_H
#define QEL_FRONTEND_SHELLOUTPROCESSING_H

#include <memory>
#include <string>

#include <boost/format.hpp>

#include "base/qelmscpp.h"

namespace qel_frontend
{

class ShelloutProcessing;

// One configured command.
class ShelloutAction
{
public:
    // Return actions: the action letter in lower case.
    enum Action : char
    {
        ignore = 'i',
        skipAll = 'a',
        skipOne = 's',
        quit = 'q',
        userAbort = 'u',
        fatalError = 'f'
    };

    // Reads the event's object (key eventKey) from the options: "ComS", the
    // command line, split by the processing's ExtractCommand, and "RAct", the
    // return letter (upper case for a negated test). Without a usable command
    // or with a letter other than the six, the action stays unset.
    ShelloutAction(const ShelloutProcessing& sp, QELMSType eventKey, const QELMS_Object& opts);

    bool IsSet() const { return isSet; }
    bool ReturnNegate() const { return returnNegate; }
    char ReturnAction() const { return returnAction; }
    const std::string& RawCommand() const { return rawCommand; }
    const std::string& Command() const { return command; }
    const std::string& RawParameters() const { return parameters; }
    const std::string& ExpandedParameters() const { return expandedParameters; }

    // Rebuilds the expanded parameters: %o output file, %s scene name,
    // %w width, %h height, %k clock ("%#.6f"), %n frame number; every other
    // % sequence, "%%" included, stays as written.
    void ExpandParameters(const std::string& scene, const std::string& outputFile, unsigned int width,
                          unsigned int height, float clock, unsigned int frame);

private:
    bool isSet;
    bool returnNegate;
    std::string command;
    std::string rawCommand;
    std::string expandedParameters;
    std::string parameters;
    char returnAction;
};

typedef std::shared_ptr<ShelloutAction> ShelloutActionPtr;

class ShelloutProcessing
{
public:
    enum shelloutEvent : int
    {
        preScene = 0,
        postScene = 1,
        preFrame = 2,
        postFrame = 3,
        userAbort = 4,
        fatalError = 5,
        lastShelloutEvent = 6 // no shell-out pending
    };

    ShelloutProcessing(const QELMS_Object& opts, const std::string& scene, unsigned int width,
                       unsigned int height);
    virtual ~ShelloutProcessing();

    ShelloutProcessing(const ShelloutProcessing&) = delete;
    ShelloutProcessing& operator=(const ShelloutProcessing&) = delete;

    // The messages explaining the last cancel or skip. Format errors (such as
    // a placeholder beyond those given) raise qel_base::Exception with code
    // -1; a format may use any subset of its placeholders.
    virtual std::string GetCancelMessage();
    virtual void SetCancelMessage(const std::string& format);
    virtual std::string GetSkipMessage();
    virtual void SetSkipMessage(const std::string& format);

    // Runs the event's command when one is configured and the platform
    // supports shell-outs; returns whether the render is to stop.
    virtual bool ProcessEvent(shelloutEvent event);
    // Whether a started command still runs; evaluates it once it has ended.
    virtual bool ShelloutRunning();
    // The running command, or the empty text.
    virtual std::string ProcessName();
    virtual int ProcessID();
    virtual std::string LastShelloutResult();
    virtual bool ShelloutsSupported();

    bool HandleProcessEvent(shelloutEvent event, bool forceIfFatal);
    // Evaluates the finished command and applies its return action; returns
    // whether the render is to stop.
    bool PostProcessEvent();
    bool KillShellouts(int timeout, bool force);

    static std::string GetPhaseName(shelloutEvent event);

    // Set by the front-end state machine before each frame.
    unsigned int frameNumber;
    float clockValue;
    std::string outputFileName;

    // Read by the front-end state machine.
    int cancelReason; // 0 success, 1 fatal error, 2 user abort
    bool skipAllFrames;
    bool skipFrame; // the state machine clears it when the frame number changes
    bool cancelRender;
    bool hadPreScene;
    bool hadPostScene;

protected:
    // The platform's process operations. The base runs nothing.
    virtual bool ExecuteCommand(const std::string& cmd, const std::string& params);
    virtual bool KillCommand(int timeout, bool force);
    virtual bool CommandRunning();
    // The finished command's return code (-2 here); the first form also hands
    // its output text.
    virtual int CollectCommand(std::string& output);
    virtual int CollectCommand();
    virtual bool CommandPermitted(const std::string& cmd, const std::string& params);

public:
    // Splits a command line into the program and its parameters: a backslash
    // makes the next character literal, quotes group, white space outside
    // quotes ends the program; one pair of enclosing quotes is removed. False
    // when no program remains.
    virtual bool ExtractCommand(const std::string& src, std::string& cmd, std::string& params) const;

protected:
    int cancelReturnCode;
    int skipReturnCode;
    bool suppressShellouts;
    bool killRequested;
    bool hadUserAbort;
    bool commandProhibited;
    unsigned int imageWidth;
    unsigned int imageHeight;
    std::string sceneName;
    std::string runningCommand;
    std::string cancelPhase;
    std::string cancelRequest;
    std::string cancelCommand;
    std::string cancelParameters;
    std::string cancelOutput;
    std::string skipPhase;
    std::string skipRequest;
    std::string skipCommand;
    std::string skipParameters;
    std::string skipOutput;
    boost::format cancelFormat;
    boost::format skipFormat;
    ShelloutActionPtr actions[lastShelloutEvent];
    bool shelloutStarted;
    shelloutEvent currentEvent;

private:
    void RecordCancel(const std::string& phase, const ShelloutAction& action, int ret, const char* request);
    void RecordSkip(const std::string& phase, const ShelloutAction& action, int ret,
                    const std::string& request);
};

} // namespace qel_frontend

#endif
