// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once
// The raw client: the raw base with Protocol and ProtocolIPv6 published.

#include "IdRawBase.h"

class TIdRawClient : public TIdRawBase {
public:
    using TIdRawBase::TIdRawBase;
};
