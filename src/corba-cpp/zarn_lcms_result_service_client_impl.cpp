// The CORBA client of the host suite's result service.

#include "vexo/vantor/processing/corvane/zarn/impl/zarn_lcms_result_service_client_impl.hpp"

#include "vexo/vantor/processing/corvane/zarn/impl/to_interface.hpp"

#include <vexo/corba/corba_orb.hpp>
#include <vexo/corba/corba_services.hpp>
#include <vexo/corba/exception_text.hpp>
#include <vexo/diag/stack_trace.hpp>
#include <vexo/logging/logger.hpp>
#include <vexo/sys/time_text.hpp>

#include <stdexcept>

namespace vexo::vantor::processing::corvane::zarn {
namespace impl {
namespace {

// Stringified naming-service name, in which the slash separates the context from the object bound
// in it. The constructor resolves it once and keeps the typed reference that the service calls
// then use, so a client either exists with a resolved service or its construction fails. The name
// also appears in the lookup error text.
constexpr const char* kServiceName = "sablo/ZarnLcmsResultService";

// Created on first use, which the language makes thread-safe, so it does not depend on the
// initialisation order of statics in other source files.
const logging::Logger& logger() {
    static const auto instance =
        logging::Logger::getLogger("vexo.vantor.processing.corvane.zarn.impl.ZarnLcmsResultServiceClientImpl");
    return instance;
}

// Constructing a std::wstring from a null pointer is undefined, so a null text becomes an empty
// one.
std::wstring wide(const CORBA::WChar* text) { return text ? std::wstring(text) : std::wstring(); }

// Converts and calls inside one guarded region; only CORBA failures are reworded, so a
// conversion failure (invalid enumeration, overlong list) reaches the caller unchanged.
template <class Call>
void guardedCall(const char* operation, Call&& call) {
    try {
        // The service's own exception is a CORBA exception too, so its handler has to stand before
        // the general one, which would otherwise catch it and lose message, source and stack
        // trace.
        call();
    } catch (const ::vexo::common::corba::error::VantorException& e) {
        const std::wstring message = wide(e.message.in());
        // what() carries the message in the native encoding, while the wide original, the remote
        // source and the remote stack trace travel along as attached error information.
        auto error = boost::enable_error_info(
                         std::runtime_error(sys::utf16_to_native(message.data(), message.data() + message.size())))
                     << sys::VantorMessageInfo(message) << sys::VantorSourceInfo(wide(e.source.in()))
                     << sys::VantorStackTraceInfo(wide(e.stackTrace.in()));
        VEXO_THROW(error);
    } catch (const CORBA::Exception& e) {
        VEXO_THROW(std::runtime_error(::vexo::corba::shortText(e) + " while calling " + operation));
    } catch (const omniORB::fatalException& e) {
        VEXO_THROW(std::runtime_error(::vexo::corba::fatalTextOpen(e) + ") while calling " + operation));
    }
}

}  // namespace

// Needs an ORB in the process-wide holder, so the host has to store one with exchangeOrb before
// creating a client. The lookup goes to the naming service and can block until the call timeout.
ZarnLcmsResultServiceClientImpl::ZarnLcmsResultServiceClientImpl() {
    VEXO_LOG_TRACE(logger()) << "Constructing ZarnLcmsResultServiceClientImpl";
    // getOrb returns a duplicate that the caller owns; the _var releases it on each way out,
    // including the throws.
    CORBA::ORB_var orb = ::vexo::corba::getOrb();
    if (CORBA::is_nil(orb)) VEXO_THROW(std::runtime_error("ORB has not yet been initialized"));
    try {
        service_ = ::vexo::corba::getService<corba::ZarnLcmsResultService>(orb, kServiceName);
    } catch (const std::exception& e) {
        VEXO_LOG_DEBUG(logger()) << "Service lookup failed: " << e.what();
        VEXO_THROW(std::runtime_error(std::string("Error during service retrieval: ") + kServiceName));
    } catch (const CORBA::Exception& e) {
        VEXO_LOG_DEBUG(logger()) << "Service lookup failed: " << ::vexo::corba::detailedText(e);
        VEXO_THROW(std::runtime_error(std::string("Error during service retrieval: ") + kServiceName));
    }
}

ZarnLcmsResultServiceClientImpl::~ZarnLcmsResultServiceClientImpl() {
    VEXO_LOG_TRACE(logger()) << "Destructing ZarnLcmsResultServiceClientImpl";
}

void ZarnLcmsResultServiceClientImpl::announceResult(const std::wstring& taskId) {
    guardedCall("announceResult", [&] { service_->announceResult(taskId.c_str()); });
}

void ZarnLcmsResultServiceClientImpl::addFeaturesChunk(const std::wstring& taskId, const FeaturesChunk& chunk) {
    // The chunk is converted completely before the remote call starts, so a failing conversion
    // sends nothing to the service. The other add methods keep the same order.
    guardedCall("addFeaturesChunk", [&] {
        const auto value = toInterface(chunk);
        service_->addFeaturesChunk(taskId.c_str(), value);
    });
}

void ZarnLcmsResultServiceClientImpl::addMsNChunk(const std::wstring& taskId, const MsNChunk& chunk) {
    guardedCall("addMsNChunk", [&] {
        const auto value = toInterface(chunk);
        service_->addMsNChunk(taskId.c_str(), value);
    });
}

void ZarnLcmsResultServiceClientImpl::addAssignments(const std::wstring& taskId, const LcmsAssignments& assignments) {
    guardedCall("addAssignments", [&] {
        const auto value = toInterface(assignments);
        service_->addAssignments(taskId.c_str(), value);
    });
}

void ZarnLcmsResultServiceClientImpl::addCalibrationInformation(const std::wstring& taskId,
                                                                const common::calibration::CalibrationResult& result) {
    // Conversion runs inside the guard as well, but its own exceptions are not CORBA ones and
    // leave guardedCall with their type and text intact.
    guardedCall("addCalibrationInformation", [&] {
        const auto value = toInterface(result);
        service_->addCalibrationInformation(taskId.c_str(), value);
    });
}

}  // namespace impl

// Exceptions of the constructor pass through, so the caller gets either a client with a resolved
// service or an exception, not a null pointer.
std::shared_ptr<ZarnLcmsResultServiceIF> createZarnLcmsResultServiceClient() {
    return std::make_shared<impl::ZarnLcmsResultServiceClientImpl>();
}

}  // namespace vexo::vantor::processing::corvane::zarn
