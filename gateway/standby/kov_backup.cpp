#include "gateway/standby/kov_backup.h"
#include "gateway/standby/link_errors.h"

#include "gateway/standby/private_values.h"
#include "interfaces/gateway_errors.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

namespace mvr4::server::backup {
namespace {

FrameHeader HeaderOf(std::uint32_t index, const StoredMessage& entry) {
    FrameHeader header;
    header.user_id = entry.UserId();
    header.connection_id = entry.ConnectionId();
    header.index = index;
    header.reference = entry.Reference();
    header.creation_time = entry.CreationTime();
    header.transmission_time = entry.TransmissionTime();
    return header;
}

} // namespace

KOV_Backup::KOV_Backup(BackupMode mode, std::shared_ptr<BackupDataLog> data_log,
                       BackupReport& report)
    : mode_(mode), data_log_(std::move(data_log)), report_(report) {}

KOV_Backup::~KOV_Backup() {
    Terminate();
}

HRESULT KOV_Backup::Initialize(HKEY service_key) {
    try {
        report_.Debug("KOV_Backup::Initialize(Start ...)");
        service_key_ = service_key;
        if (mode_ == BackupMode::none) {
            report_.Debug("KOV_Backup::Initialize(End)");
            return S_OK;
        }
        const PrivateKey key(service_key);
        if (key.OpenResult() != ERROR_SUCCESS) {
            const HRESULT hr = HRESULT_FROM_WIN32(key.OpenResult());
            report_.Error(hr, fmt::format("CMCTService::Initialize: Registry Open Error for "
                                          "Private section <{}>",
                                          Hex(hr)));
            return hr;
        }
        timeout_ = kDefaultTimeout;
        if (key.Dword(u"BackupTimeout", &timeout_) != ERROR_SUCCESS) {
            timeout_ = kDefaultTimeout;
            report_.Warning(KOV_E_NOTFOUND,
                            "CMCTService::Initialize: Illegal or Missing <BackupTimeout>");
        }
        if (timeout_ < kMinTimeout) {
            report_.Warning(E_INVALIDARG,
                            fmt::format("CMCTService::Initialize: <BackupTimeout> of {} ms is "
                                        "below {} ms; {} ms is used",
                                        timeout_, kMinTimeout, kMinTimeout));
            timeout_ = kMinTimeout;
        }

        thread_.Stop(report_, "KOV_Backup::Terminate(Waiting thread to stop...)");
        list_.Clear();
        data_log_->ForEach([this](const StoredMessage& record) { list_.Append(record); });
        next_ = mode_ == BackupMode::standby ? list_.Size() : kNoIndex;

        DWORD error = 0;
        start_ = mvr::sync::Event::Create(mvr::sync::ResetMode::automatic, false, &error);
        if (start_)
            queue_ready_ = mvr::sync::Semaphore::Create(0, kMaxSignals, &error);
        HRESULT hr = start_ && queue_ready_ ? S_OK : HRESULT_FROM_WIN32(error);
        if (SUCCEEDED(hr))
            hr = thread_.Start([this] { ListenProcess(); });
        if (FAILED(hr)) {
            report_.Error(hr, "KOV_Backup::Initialize(_beginthreadex)");
            return hr;
        }
        start_->Set();
        report_.Debug("KOV_Backup::Initialize(End)");
        return S_OK;
    } catch (const std::exception&) {
        report_.Error(DISP_E_EXCEPTION, "KOV_Backup::Terminate(Exception error)");
        return DISP_E_EXCEPTION;
    }
}

LONG KOV_Backup::LoggedMessage(StoredMessage record, bool wake) {
    if (mode_ != BackupMode::primary) {
        report_.ReportMessage(kWrongModeWarning, "KOV_Backup::LoggedMessage(Illegal state. This "
                                                 "function must be called only for ACTIVE_MVR)");
        return 0;
    }
    if (!Carries(record)) {
        // The store asks first and keeps no such record: nothing to list.
        report_.Error(KOV_E_BAD_ARGUMENT,
                      fmt::format("KOV_Backup::LoggedMessage(Text of {} bytes is too long for "
                                  "the standby link; not listed)",
                                  record.Text().size()));
        return KOV_E_BAD_ARGUMENT;
    }
    report_.Debug(
        fmt::format("KOV_Backup::LoggedMessage(cMessages={}, UID={}, CID={}, Message=\"{}\")",
                    list_.Size(), record.UserId(), record.ConnectionId(), record.Text()));
    list_.Append(std::move(record));
    if (wake)
        Wake();
    return 0;
}

void KOV_Backup::ReceivedMessage(const FrameHeader& header, std::string_view text) {
    report_.Debug(fmt::format(
        "KOV_Backup::ReceivedMessage(ProtSeqNo={}, UID={}, CID={}, MsgSeqNo: {}, Message=\"{}\")",
        header.index, header.user_id, header.connection_id, header.reference, text));
    if (mode_ != BackupMode::standby) {
        report_.ReportMessage(KOV_E_FAILURE, "KOV_Backup::ReceivedMessage(Illegal state. This "
                                             "function must be called only for WAITING_MVR)");
        return;
    }
    StoredMessage message(header.user_id, header.connection_id, text, header.reference,
                          header.creation_time, header.transmission_time);
    const std::uint32_t size = list_.Size();
    if (header.index == size) {
        list_.AppendAt(size, std::move(message));
        Wake();
    } else if (header.index > size) {
        report_.Debug(fmt::format("KOV_Backup::ReceivedMessage(Out of order message received. "
                                  "Num of Messages received: {}, ProtSeqNo={}",
                                  size, header.index));
        start_->Set();
    } else {
        report_.ReportMessage(KOV_E_FAILURE, "KOV_Backup::ReceivedMessage(Illegal state. Message "
                                             "sequence number already received.)");
    }
}

void KOV_Backup::SetPosition(std::uint32_t count) {
    if (mode_ != BackupMode::primary) {
        report_.ReportMessage(kWrongModeWarning, "KOV_Backup::SetPosition(Illegal state. This "
                                                 "function must be called only for ACTIVE_MVR)");
        return;
    }
    report_.Debug(fmt::format("KOV_Backup::SetPosition({}, idx={}, #msgs={})", count, next_.load(),
                              list_.Size()));
    next_ = count;
    Wake();
}

void KOV_Backup::LinkHasRoom() {
    Wake();
}

void KOV_Backup::Wake() {
    // A primary that no standby has told its position has nothing to hand on: SetPosition
    // wakes the thread itself once one does, and that wake covers every entry listed
    // before it.
    if (mode_ == BackupMode::primary && next_.load() == kNoIndex)
        return;
    // The queue thread handles every pending entry per wake, so a release refused at the
    // maximum loses nothing.
    if (queue_ready_ && queue_ready_->Count() == 0)
        queue_ready_->Release();
}

HRESULT KOV_Backup::Terminate() {
    report_.Debug("KOV_Backup::Terminate(Start ...)");
    if (mode_ != BackupMode::none)
        thread_.Stop(report_, "KOV_Backup::Terminate(Waiting thread to stop...)");
    report_.Debug("KOV_Backup::Terminate(End)");
    return S_OK;
}

void KOV_Backup::ListenProcess() {
    try {
        while (true) {
            std::array<mvr::sync::Waitable*, 3> objects{&thread_.StopEvent(), start_.get(),
                                                        queue_ready_.get()};
            const DWORD woke = mvr::sync::WaitForMultiple(objects, timeout_);
            if (woke == WAIT_OBJECT_0) {
                FlushBeforeStop();
                StopLink();
                thread_.Stopped();
                report_.ReportMessage(0, "KOV_Backup::ListenProcess(WAIT_OBJECT_0)");
                return;
            }
            if (woke == WAIT_OBJECT_0 + 1)
                StartLink();
            else if (woke == WAIT_OBJECT_0 + 2 || woke == WAIT_TIMEOUT)
                ProcessPending();
        }
    } catch (const std::exception&) {
        report_.ReportMessage(DISP_E_EXCEPTION, "KOV_Backup::ListenProcess(Exception error)");
        StopLink();
        thread_.Stopped();
    }
}

void KOV_Backup::StartLink() {
    if (mode_ == BackupMode::primary) {
        if (!server_)
            server_ = std::make_unique<CTCP_Server>(*this, report_);
        server_->Initialize(service_key_);
    } else {
        if (!client_)
            client_ = std::make_unique<CTCP_Client>(*this, report_);
        client_->Initialize(service_key_);
    }
}

void KOV_Backup::StopLink() {
    if (server_) {
        server_->Terminate();
        server_.reset();
    }
    if (client_) {
        client_->Terminate();
        client_.reset();
    }
}

bool KOV_Backup::TakeIndex(std::uint32_t* index) {
    std::uint32_t next = next_.load();
    while (next < list_.Size()) {
        if (next_.compare_exchange_weak(next, next + 1)) {
            *index = next;
            return true;
        }
    }
    return false;
}

void KOV_Backup::FlushBeforeStop() {
    if (mode_ != BackupMode::primary || !server_ || !server_->Ready())
        return;
    // The records logged last (the sessions' closing pair) were stored and acknowledged;
    // a clean stop must not leave them only on this side.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(std::min<DWORD>(timeout_, kMaxStopFlushMs));
    while (std::chrono::steady_clock::now() < until && server_->Ready()) {
        ProcessPending(true);
        if (next_.load() >= list_.Size() && server_->Drained())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    report_.ReportMessage(KOV_E_FAILURE, "KOV_Backup::Terminate(The standby did not take every "
                                         "record before the stop)");
}

void KOV_Backup::ProcessPending(bool stopping) {
    std::uint32_t index = 0;
    while ((stopping || !thread_.StopEvent().IsSet()) && TakeIndex(&index)) {
        std::optional<StoredMessage> entry = list_.At(index);
        if (!entry)
            return;
        try {
            report_.Debug(fmt::format(
                "KOV_Backup::ListenProcess(Processing Message[idx={},uid={},cid={},msg={}])", index,
                entry->UserId(), entry->ConnectionId(), entry->Text()));
            if (mode_ == BackupMode::primary) {
                if (!Offer(index, *entry))
                    return; // offered again at the next wake or time-out
            } else if (!data_log_->Put(*entry)) {
                report_.Error(KOV_E_FAILURE,
                              fmt::format("KOV_Backup::ListenProcess(The data log refused "
                                          "replicated message {})",
                                          index));
            }
        } catch (const std::exception&) {
            report_.ReportMessage(KOV_E_EXCEPTION, "KOV_Backup::ListenProcess(WAIT_OBJECT_0+2: "
                                                   "Exception error)");
        }
    }
}

bool KOV_Backup::Offer(std::uint32_t index, const StoredMessage& entry) {
    if (!server_ || !server_->Ready())
        return true; // passed over: sent after the standby's next connection
    std::string_view text = entry.Text();
    if (text.size() > kMaxFrameText) {
        // Only a record that reached the data log some other way (another program's file);
        // an empty frame keeps the standby's count in step.
        report_.Error(KOV_E_BAD_ARGUMENT,
                      fmt::format("KOV_Backup::ListenProcess(Message {} of {} bytes is too long "
                                  "for the standby link; sent empty)",
                                  index, text.size()));
        text = {};
    }
    const LONG result = server_->NewMessage(HeaderOf(index, entry), text);
    if (result == 0)
        return true;
    std::uint32_t advanced = index + 1;
    next_.compare_exchange_strong(advanced, index);
    if (result < 0)
        report_.ReportMessage(result, fmt::format("KOV_Backup::ListenProcess(The standby link "
                                                  "refused message {}: {})",
                                                  index, Hex(result)));
    return false;
}

} // namespace mvr4::server::backup
