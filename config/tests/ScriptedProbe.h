// A probe for the dialog tests: it records every call and gives the script's answer. Calls come
// on the dialogs' worker threads; while the script holds, a call waits until Release (at most
// 10 s, so that a broken test cannot hang). A call of a kind the script does not expect fails
// the test: a dialog that asks for more than its test is wrong.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/ConnectionProbe.h"

struct ProbeScript {
    enum class Kind { Pop3, Imap, List, Smtp, Send };
    struct Call {
        Kind kind;
        ConnectionProbe::Account account;
        std::string include;  // Imap
        int includeType = 0;  // Imap
        std::string sender;   // Send
        std::string recipient;
        std::string message;
    };

    // The kinds a dialog may ask for; empty: any.
    explicit ProbeScript(std::set<Kind> expectedKinds = {}) : expected(std::move(expectedKinds)) {}

    void Hold() {
        std::lock_guard lock(mutex);
        held = true;
    }
    void Release() {
        std::lock_guard lock(mutex);
        held = false;
        changed.notify_all();
    }
    int Returned() {
        std::lock_guard lock(mutex);
        return returned;
    }
    std::vector<Call> Calls() {
        std::lock_guard lock(mutex);
        return calls;
    }

    std::set<Kind> expected;
    std::mutex mutex;
    std::condition_variable changed;
    ConnectionProbe::Result answer;
    std::vector<Call> calls;
    bool held = false;
    int returned = 0;
};

class ScriptedProbe : public ConnectionProbe {
  public:
    explicit ScriptedProbe(std::shared_ptr<ProbeScript> script) : script_(std::move(script)) {}
    Result TestPop3(const Account& account) override {
        return Answer(CallOf(ProbeScript::Kind::Pop3, account));
    }
    Result TestImap(const Account& account, const std::string& include, int includeType) override {
        ProbeScript::Call call = CallOf(ProbeScript::Kind::Imap, account);
        call.include = include;
        call.includeType = includeType;
        return Answer(call);
    }
    Result ListImapFolders(const Account& account) override {
        return Answer(CallOf(ProbeScript::Kind::List, account));
    }
    Result TestSmtp(const Account& account) override {
        return Answer(CallOf(ProbeScript::Kind::Smtp, account));
    }
    Result SendMail(const Account& account, const std::string& sender, const std::string& recipient,
                    const std::string& message) override {
        ProbeScript::Call call = CallOf(ProbeScript::Kind::Send, account);
        call.sender = sender;
        call.recipient = recipient;
        call.message = message;
        return Answer(call);
    }

  private:
    static ProbeScript::Call CallOf(ProbeScript::Kind kind, const Account& account) {
        ProbeScript::Call call{};
        call.kind = kind;
        call.account = account;
        return call;
    }
    Result Answer(const ProbeScript::Call& call) {
        std::unique_lock lock(script_->mutex);
        if (!script_->expected.empty() && !script_->expected.count(call.kind)) {
            ADD_FAILURE() << "the dialog asked the probe for something its test does not do";
            return {Step::Connect, "unexpected", "", 0, {}, {}};
        }
        script_->calls.push_back(call);
        script_->changed.wait_for(lock, std::chrono::seconds(10), [this] { return !script_->held; });
        ++script_->returned;
        return script_->answer;
    }
    std::shared_ptr<ProbeScript> script_;
};

// Probes that follow `script`.
inline ProbeFactory ScriptedProbes(const std::shared_ptr<ProbeScript>& script) {
    return [script](const std::atomic<int>*) { return std::make_unique<ScriptedProbe>(script); };
}
