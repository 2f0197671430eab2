#pragma once

#include <QByteArray>

class QJsonObject;

// Limits of the signed text and the key material, terminating zero excluded.
constexpr int kSessionMessageMax = 127;
constexpr int kSessionKeyMax = 1023;

// Recomputes a device-session value from the page's parameters and compares it
// with sessionID. 0 when it matches, -1 otherwise, also for input that would
// exceed the limits above. Pure; callable from any thread.
int checkSessionID(const char* sessionID, const char* user, const char* challenge, int iterations, int random);

// The "user" parameter arrives percent-encoded; the check takes its decoded Latin-1 bytes.
QByteArray decodeSessionUser(const QByteArray& baEncoded);

// Runs the check on the members of a "detectport" request.
int checkSessionRequest(const QJsonObject& request);
