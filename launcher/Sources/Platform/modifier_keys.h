#pragma once

// Stands in for the keyboard's current modifier flags.
namespace kestro::ModifierKeys {

// Whether the Option key (Alt here) is held at this moment; read through GDK,
// so false unless MainQueue::prepare() brought a display up.
bool optionHeld();

}  // namespace kestro::ModifierKeys
