// A test servant of the host suite's result service. It registers itself with the naming
// service as "sablo/ZarnLcmsResultService", prints "READY" on standard output and appends one
// canonical text line per call to the record file. What it does on a call depends on the task
// id: "<behaviour>[:<operation>][/...]" with the behaviours "vantor-exception", "undeclared",
// "transient" and "hang" (restricted to one operation when named); any other task id is
// simply recorded.
//
//   result-service-servant --record <file>|--discard [--hang-seconds <s>] -ORBendPoint giop:tcp:127.0.0.1:
//       -ORBInitRef NameService=corbaloc::127.0.0.1:<port>/NameService

#include "canonical_text.hpp"

#include "zarn_lcms_result_service.hh"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace idl_zarn = ::vexo::vantor::processing::corvane::zarn::corba;
namespace idl_calibration = ::vexo::vantor::processing::corvane::common::calibration::corba;
using vexo::testing::servant::canonical;
using vexo::testing::servant::quoted;

// Each operation turns its arguments into text and passes them to handle(), which first writes the
// record line and then acts out the behaviour named in the task id. A call that ends in an
// exception or hangs has therefore left its line already.
class ResultService : public POA_vexo::vantor::processing::corvane::zarn::corba::ZarnLcmsResultService {
public:
    // An empty path records nothing (for measuring the client).
    ResultService(const std::string& recordPath, int hangSeconds) : hangSeconds_(hangSeconds) {
        // Append mode puts each write at the current end of the file, so recording goes on from
        // the start after another process empties it. With an empty path the stream stays closed,
        // and is_open() is the switch for recording from then on.
        if (!recordPath.empty()) record_.open(recordPath, std::ios::app);
    }

    void announceResult(const CORBA::WChar* taskId) override { handle("announceResult", taskId, ""); }
    void addFeaturesChunk(const CORBA::WChar* taskId, const idl_zarn::FeaturesChunk& chunk) override {
        // The chunk's text is built only when it will be written, so a measurement without
        // recording does not pay for the formatting.
        handle("addFeaturesChunk", taskId, record_.is_open() ? canonical(chunk) : std::string());
    }
    void addMsNChunk(const CORBA::WChar* taskId, const idl_zarn::MsNChunk& chunk) override {
        handle("addMsNChunk", taskId, record_.is_open() ? canonical(chunk) : std::string());
    }
    void addAssignments(const CORBA::WChar* taskId, const idl_zarn::LcmsAssignments& assignments) override {
        handle("addAssignments", taskId, canonical(assignments));
    }
    void addCalibrationInformation(const CORBA::WChar* taskId, const idl_calibration::CalibrationResult& r) override {
        handle("addCalibrationInformation", taskId, canonical(r));
    }

private:
    void handle(const char* operation, const CORBA::WChar* taskId, const std::string& payload) {
        const std::string task = quoted(taskId);
        if (record_.is_open()) {
            // Calls can run on several ORB threads at once; the lock keeps the pieces of one line
            // together. Its scope ends before the behaviour is acted out, so a hanging call does
            // not stop others from recording.
            std::lock_guard lock(mutex_);
            record_ << operation << " " << task;
            if (!payload.empty()) record_ << " " << payload;
            // std::endl flushes, so the line is in the file before the reply goes out and a client
            // that reads the file after its call returned finds it.
            record_ << std::endl;
        }
        // Strips one character at each end, which relies on quoted() adding exactly one quote mark
        // on either side.
        const std::string behaviour = behaviourFor(task.substr(1, task.size() - 2), operation);
        if (behaviour == "vantor-exception") {
            throw ::vexo::common::corba::error::VantorException(L"Task refused: \u00fc", L"result-service-servant",
                                                                L"");
        }
        // A user exception that the operation does not declare cannot reach the client as such; it
        // arrives as CORBA::UNKNOWN.
        if (behaviour == "undeclared") throw CosNaming::NamingContext::NotFound();
        if (behaviour == "transient") throw CORBA::TRANSIENT(2, CORBA::COMPLETED_NO);
        if (behaviour == "hang") std::this_thread::sleep_for(std::chrono::seconds(hangSeconds_));
    }

    // For "hang:addFeaturesChunk" this gives "hang" when the operation is addFeaturesChunk and ""
    // for every other one. Without a colon the whole part before the first '/' is returned, so "T"
    // gives "T", which matches no behaviour in handle().
    static std::string behaviourFor(const std::string& task, const char* operation) {
        const std::string head = task.substr(0, task.find('/'));
        const auto colon = head.find(':');
        if (colon != std::string::npos && head.substr(colon + 1) != operation) return "";
        return head.substr(0, colon);
    }

    std::mutex mutex_;
    std::ofstream record_;
    int hangSeconds_;
};

// Returns a reference that the caller must release. Trying to create the context first and falling
// back on AlreadyBound also works when the naming service still holds it from an earlier servant.
CosNaming::NamingContext_ptr sabloContext(CosNaming::NamingContextExt_ptr root) {
    CosNaming::Name name;
    name.length(1);
    name[0].id = CORBA::string_dup("sablo");
    name[0].kind = CORBA::string_dup("");
    try {
        return root->bind_new_context(name);
    } catch (const CosNaming::NamingContext::AlreadyBound&) {
        CORBA::Object_var existing = root->resolve(name);
        return CosNaming::NamingContext::_narrow(existing);
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
        std::string recordPath;
        bool discard = false;
        int hangSeconds = 30;
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], "--discard") == 0) discard = true;
            else if (std::strcmp(argv[i], "--record") == 0 && i + 1 < argc) recordPath = argv[++i];
            else if (std::strcmp(argv[i], "--hang-seconds") == 0 && i + 1 < argc) hangSeconds = std::atoi(argv[++i]);
        }
        // True when both options or neither were given: the two sides are equal exactly in those
        // cases.
        if (recordPath.empty() == !discard) {
            std::cerr << "result-service-servant: give either --record <file> or --discard\n";
            return 2;
        }

        CORBA::Object_var poaObject = orb->resolve_initial_references("RootPOA");
        PortableServer::POA_var poa = PortableServer::POA::_narrow(poaObject);
        // The Servant_var owns the initial reference count of the new servant, and the POA takes
        // its own when the object is activated.
        PortableServer::Servant_var<ResultService> servant = new ResultService(recordPath, hangSeconds);
        PortableServer::ObjectId_var id = poa->activate_object(servant);
        CORBA::Object_var service = poa->id_to_reference(id);
        poa->the_POAManager()->activate();

        CORBA::Object_var rootObject = orb->resolve_initial_references("NameService");
        CosNaming::NamingContextExt_var root = CosNaming::NamingContextExt::_narrow(rootObject);
        CosNaming::NamingContext_var sablo = sabloContext(root);
        CosNaming::Name name;
        name.length(1);
        name[0].id = CORBA::string_dup("ZarnLcmsResultService");
        name[0].kind = CORBA::string_dup("");
        // rebind replaces a binding left by an earlier servant, where bind would throw
        // AlreadyBound.
        sablo->rebind(name, service);

        // Printed only after the name is bound, so whoever waits for this line can look the
        // service up at once.
        std::cout << "READY" << std::endl;
        orb->run();
        orb->destroy();
        return 0;
    } catch (const CORBA::Exception& e) {
        std::cerr << "result-service-servant: CORBA::" << e._name() << "\n";
    } catch (const std::exception& e) {
        std::cerr << "result-service-servant: " << e.what() << "\n";
    }
    return 1;
}
