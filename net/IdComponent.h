#pragma once
// The root of the probe's classes. Constructing one makes sure the socket layer of the process
// can be used.

class TIdComponent {
public:
    TIdComponent();
    virtual ~TIdComponent() = default;
    TIdComponent(const TIdComponent&) = delete;
    TIdComponent& operator=(const TIdComponent&) = delete;
};
