// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once
// The probe's failures. Every class carries its readable message in what(); socket failures also
// carry the numeric code of the operation that failed.

#include <stdexcept>
#include <string>

class EIdException : public std::runtime_error {
public:
    explicit EIdException(const std::string& AMessage)
        : std::runtime_error(AMessage) {}
};

class EIdSocketError : public EIdException {
public:
    EIdSocketError(int ALastError, const std::string& AMessage)
        : EIdException(AMessage)
        , FLastError(ALastError) {}
    int LastError() const noexcept { return FLastError; }

private:
    int FLastError;
};

// Raised for the code Id_WSAENOTSOCK alone.
class EIdNotASocket : public EIdSocketError {
public:
    using EIdSocketError::EIdSocketError;
};

class EIdSocketHandleError : public EIdException {
public:
    using EIdException::EIdException;
};

class EIdPackageSizeTooBig : public EIdSocketHandleError {
public:
    EIdPackageSizeTooBig()
        : EIdSocketHandleError("Package Size Too Big.") {}
};

class EIdNotAllBytesSent : public EIdSocketHandleError {
public:
    EIdNotAllBytesSent()
        : EIdSocketHandleError("Not all bytes sent.") {}
};

class EIdStackError : public EIdException {
public:
    using EIdException::EIdException;
};

class EIdStackInitializationFailed : public EIdStackError {
public:
    EIdStackInitializationFailed()
        : EIdStackError("Winsock Initialization Error.") {}
};

// The echo decoder's own complaints about a received packet.
class EIdIcmpException : public EIdException {
public:
    using EIdException::EIdException;
};
