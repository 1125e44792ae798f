// Win32 only: plays a launcher that holds Kolbrin in a job which ends every process in it once the
// job is closed, but lets a process break away: it starts the stand-in and, three seconds later,
// the updater in the job, waits (at most two minutes) for the stand-in to end, and closes the job.
// An updater that did not leave the job ends with it. Usage: job_launcher KOLBRIN UPDATE ARGUMENT
#include <windows.h>

#include <string>

namespace {

HANDLE start_in(HANDLE job, const std::wstring& line) {
    std::wstring text = line;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(nullptr, text.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                          &startup, &started))
        return nullptr;
    ::AssignProcessToJobObject(job, started.hProcess);
    ::ResumeThread(started.hThread);
    ::CloseHandle(started.hThread);
    return started.hProcess;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) return 2;
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (job == nullptr ||
        !::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
        return 3;
    HANDLE kolbrin = start_in(job, L"\"" + std::wstring(argv[1]) + L"\"");
    if (kolbrin == nullptr) return 4;
    ::Sleep(3000); // the stand-in's window is up
    HANDLE updater = start_in(job, L"\"" + std::wstring(argv[2]) + L"\" " + argv[3]);
    if (updater == nullptr) return 5;
    ::WaitForSingleObject(kolbrin, 120000);
    ::CloseHandle(job); // every process still in the job ends here
    ::CloseHandle(updater);
    ::CloseHandle(kolbrin);
    return 0;
}
