// The simulator's command groups. Each Run* takes the words after the global options
// (args[0] is the command) and returns the exit code (0 done, 1 failed, 2 bad command
// line), or kNotMine when args[0] is not one of its commands.
#pragma once

#include <string>
#include <vector>

namespace handset {

constexpr int kNotMine = -1;

// Mail: stores, folders, list, show, read, unread, delete, move, request-message,
// request-attachment, compose, send, import-eml, export-eml, ab-add, ab-show.
int RunMailCommand(const std::vector<std::string>& args);

// Contacts and calendar: contacts, contact, add-contact, change-contact,
// delete-contact, appointments, appointment, add-appointment, change-appointment,
// delete-appointment, import-vcard, export-vcard, import-ical, export-ical.
int RunPimCommand(const std::vector<std::string>& args);

// Meetings: send-meeting-request, respond.
int RunMeetingCommand(const std::vector<std::string>& args);

// foreground CLASS [TITLE] | foreground none.
int RunForeground(const std::vector<std::string>& args);

// The device's event journal.
int RunJournal();

// The field names add-contact / add-appointment (and the change- commands) take, as
// one line for help texts and error messages.
std::string ContactFieldList();
std::string AppointmentFieldList();

}  // namespace handset
