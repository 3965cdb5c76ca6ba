// The C API of include/omz.h over the reader. No exception crosses it: a
// failed allocation is OMZ_ERROR_NO_MEMORY, anything else unforeseen
// OMZ_ERROR_DATA with its words.
#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "omz.h"
#include "platform/text.h"
#include "reader/reader.h"
#include "seek/seek.h"

// The C result codes and the platform statuses share their values for these five cases, so Fail
// and omz_create can cast a status straight to omz_result; the build stops if any pair differs.
static_assert(OMZ_ERROR_ARCHIVE == static_cast<int>(platform::Status::ArchiveUnreadable) &&
              OMZ_ERROR_NOT_OMZ == static_cast<int>(platform::Status::NotOmz) &&
              OMZ_ERROR_ARGUMENT == static_cast<int>(platform::Status::Argument) &&
              OMZ_ERROR_OMZ_DAMAGED == static_cast<int>(platform::Status::OmzDamaged) &&
              OMZ_ERROR_FORMAT == static_cast<int>(platform::Status::WrongFormat));

// The handle behind every call: the opened archive, the OMZ files in the order given, the selected
// member's reader (null until omz_select succeeds, dropped at each select) and the text of the
// last failure, which omz_message hands out.
struct omz_reader {
  archive::ArchiveReader archive;
  std::vector<reader::OmzFile> omz;
  std::unique_ptr<reader::Reader> member;
  std::string message;
};

namespace {

// Also what omz_message gives for a null handle, so a failed allocation in omz_open, which leaves
// *out null, still has words to show.
constexpr const char* kNoMemory = "out of memory";

// Messages and notes name members, whose names can hold any byte: their
// control characters are escaped for whoever prints them.
omz_result Fail(omz_reader* r, reader::Error e) {
  r->message = platform::Printable(e.message);
  return static_cast<omz_result>(e.status);
}

// Runs `body`, turning any exception into a result.
template <typename Body>
omz_result Guard(omz_reader* r, Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    r->message = kNoMemory;
    return OMZ_ERROR_NO_MEMORY;
  } catch (const std::exception& e) {
    // Copying what() can itself throw bad_alloc; the inner try keeps that inside, leaving an empty
    // message but still OMZ_ERROR_DATA.
    try {
      r->message = e.what();
    } catch (...) {
      r->message.clear();
    }
    return OMZ_ERROR_DATA;
  } catch (...) {
    r->message.clear();
    return OMZ_ERROR_DATA;
  }
}

// A source as a file of the platform's, which every layer reads.
platform::File AsFile(const omz_source& s) {
  platform::File f;
  // A source without a name gets a fixed name, so messages about it still say something.
  platform::OpenSource(f, {s.read_at, s.user, s.size}, s.name ? s.name : "(a source without a name)");
  return f;
}

}  // namespace

extern "C" {

omz_result omz_open(omz_reader** out, const char* archive, const char* const* omz_files, size_t omz_count) {
  if (!out) return OMZ_ERROR_ARGUMENT;
  // The handle goes to *out before any check, so on every path past the allocation the caller
  // holds it, reads the failure through omz_message and must pass it to omz_close.
  omz_reader* r = *out = new (std::nothrow) omz_reader;
  if (!r) return OMZ_ERROR_NO_MEMORY;
  return Guard(r, [&] {
    // A null list is accepted with a count of zero; only a positive count needs the array.
    if (!archive || (omz_count > 0 && !omz_files)) return Fail(r, {reader::Status::Argument, "no archive named"});
    if (omz_count > reader::kMaxOmzFiles) return Fail(r, {reader::Status::Argument, "too many OMZ files"});
    if (reader::Error e = archive::OpenZip(r->archive, archive)) return Fail(r, std::move(e));
    r->omz.resize(omz_count);
    for (size_t i = 0; i < omz_count; i++) {
      if (!omz_files[i]) return Fail(r, {reader::Status::Argument, "an OMZ file without a name"});
      if (reader::Error e = seek::OpenOmzFile(r->omz[i], omz_files[i])) return Fail(r, std::move(e));
    }
    return OMZ_OK;
  });
}

omz_result omz_open_source(omz_reader** out, const omz_source* archive, const omz_source* omz_files,
                           size_t omz_count) {
  if (!out) return OMZ_ERROR_ARGUMENT;
  omz_reader* r = *out = new (std::nothrow) omz_reader;
  if (!r) return OMZ_ERROR_NO_MEMORY;
  return Guard(r, [&] {
    if (!archive || (omz_count > 0 && !omz_files)) return Fail(r, {reader::Status::Argument, "no archive given"});
    if (omz_count > reader::kMaxOmzFiles) return Fail(r, {reader::Status::Argument, "too many OMZ files"});
    // A source is read through its callback when read_at is set, otherwise opened by its name;
    // with neither there is nothing to open.
    if (!archive->read_at && !archive->name) return Fail(r, {reader::Status::Argument, "no archive named"});
    if (reader::Error e = archive->read_at ? archive::OpenZip(r->archive, AsFile(*archive))
                                           : archive::OpenZip(r->archive, archive->name))
      return Fail(r, std::move(e));
    r->omz.resize(omz_count);
    for (size_t i = 0; i < omz_count; i++) {
      const omz_source& s = omz_files[i];
      if (!s.read_at && !s.name) return Fail(r, {reader::Status::Argument, "an OMZ file without a name"});
      if (reader::Error e = s.read_at ? seek::OpenOmzFile(r->omz[i], AsFile(s)) : seek::OpenOmzFile(r->omz[i], s.name))
        return Fail(r, std::move(e));
    }
    return OMZ_OK;
  });
}

omz_result omz_select(omz_reader* r, const char* name, size_t name_length) {
  if (!r) return OMZ_ERROR_ARGUMENT;
  return Guard(r, [&] {
    // The old member goes first, so a failed select leaves none selected and omz_read then fails
    // with "no member is selected".
    r->member.reset();
    if (!r->archive.ArchiveFile.IsOpen()) return Fail(r, {reader::Status::Argument, "no archive is open"});
    if (!name && name_length > 0) return Fail(r, {reader::Status::Argument, "no member named"});
    auto m = std::make_unique<reader::Reader>();
    if (reader::Error e = reader::OpenMember(*m, r->archive, std::string_view(name ? name : "", name_length), r->omz))
      return Fail(r, std::move(e));
    // Notes are escaped once here, so omz_note can hand out c_str() pointers that last until the
    // next select or close.
    for (std::string& note : m->notes) note = platform::Printable(note);
    r->member = std::move(m);
    return OMZ_OK;
  });
}

omz_result omz_read(omz_reader* r, void* buf, size_t length, uint64_t offset, size_t* got) {
  // *got is zeroed before the argument checks, so a caller reading it after any failure sees no
  // bytes.
  if (got) *got = 0;
  if (!r || !got || (!buf && length > 0)) return OMZ_ERROR_ARGUMENT;
  return Guard(r, [&] {
    if (!r->member) return Fail(r, {reader::Status::Argument, "no member is selected"});
    // A null buf passes only with length 0, giving an empty span.
    std::span<uint8_t> dest(static_cast<uint8_t*>(buf), length);
    if (reader::Error e = reader::Read(*r->member, offset, dest, *got)) return Fail(r, std::move(e));
    return OMZ_OK;
  });
}

// These getters give 0 or null, never a failure, when there is no handle or no member selected.
uint64_t omz_size(const omz_reader* r) { return r && r->member ? r->member->member.uncompressedSize : 0; }

size_t omz_seek_point_count(const omz_reader* r) { return r && r->member ? r->member->points.size() : 0; }

size_t omz_note_count(const omz_reader* r) { return r && r->member ? r->member->notes.size() : 0; }

const char* omz_note(const omz_reader* r, size_t index) {
  return r && r->member && index < r->member->notes.size() ? r->member->notes[index].c_str() : nullptr;
}

// Listing members needs only the open archive, not a selected member.
size_t omz_member_count(const omz_reader* r) { return r ? r->archive.members.size() : 0; }

omz_result omz_member_info(const omz_reader* r, size_t index, omz_member* info) {
  if (!r || !info || index >= r->archive.members.size()) return OMZ_ERROR_ARGUMENT;
  const archive::ArchiveEntry& m = r->archive.members[index];
  *info = omz_member{};
  // The name points into the handle and lasts until omz_close; unlike messages and notes it is not
  // escaped, and its length is given beside it.
  info->name = m.name.c_str();
  info->name_length = m.name.size();
  info->size = m.uncompressedSize;
  info->compressed_size = m.compressedSize;
  info->method = m.method;
  info->crc32 = m.crc;
  info->dos_time = m.modTime;
  info->dos_date = m.modDate;
  info->encrypted = m.encrypted;
  info->utf8_name = m.utf8Name;
  return OMZ_OK;
}

const char* omz_message(const omz_reader* r) { return r ? r->message.c_str() : kNoMemory; }

void omz_close(omz_reader* r) { delete r; }

omz_result omz_create(const char* archive, const char* omz_file, const omz_create_options* options,
                      omz_create_summary* summary, char* message, size_t message_size) {
  // Copies what fits and always ends with NUL; a null buffer or size 0 writes nothing. "format: 0,
  // 1 or 2" (17 characters) in a 10-byte buffer keeps 9 characters and the NUL.
  const auto say = [&](const std::string& text) {
    if (!message || message_size == 0) return;
    const size_t n = std::min(text.size(), message_size - 1);
    std::memcpy(message, text.data(), n);
    message[n] = '\0';
  };
  // A success thus leaves an empty message.
  say("");
  if (summary) *summary = {};
  // A null options pointer means every field zero.
  const omz_create_options none = {};
  const omz_create_options& o = options ? *options : none;
  if (!archive || !omz_file || (o.member_count > 0 && !o.members)) {
    say("no archive, OMZ file or member named");
    return OMZ_ERROR_ARGUMENT;
  }
  // jobs is only capped here, so 0 reaches the request; format 0 keeps the request's default, 1
  // picks Classic, 2 Omz2.
  if (o.format < 0 || o.format > 2 || o.jobs > 64) {
    say(o.jobs > 64 ? "jobs: from 1 to 64" : "format: 0, 1 or 2");
    return OMZ_ERROR_ARGUMENT;
  }
  try {
    seek::CreateRequest request{.archive = archive, .omz = omz_file};
    for (size_t i = 0; i < o.member_count; i++) {
      if (!o.members[i]) {
        say("a member without a name");
        return OMZ_ERROR_ARGUMENT;
      }
      request.members.emplace_back(o.members[i]);
    }
    // 0 keeps the request's default.
    if (o.every) request.every = o.every;
    if (o.format) request.format = o.format == 2 ? seek::OmzFormat::Omz2 : seek::OmzFormat::Classic;
    request.jobs = o.jobs;

    // Calls back with the whole run's bytes; notes escaped as every message is.
    class Callbacks : public seek::CreateObserver {
     public:
      explicit Callbacks(const omz_create_options& o) : o_(o) {}
      // Must come before any Progress: it sizes done_ by member index, and total_ counts
      // compressed bytes of the chosen members.
      void Chosen(const std::vector<const archive::ArchiveEntry*>& members) override {
        done_.assign(members.size(), 0);
        for (const archive::ArchiveEntry* m : members) total_ += m->compressedSize;
      }
      void Progress(size_t member, uint64_t done) override {
        // done is a member's running count, so only its growth is added: member 0 reporting 100
        // then 250 moves sum_ by 100 then 150, and the caller sees 100 then 250.
        sum_ += done - done_[member];
        done_[member] = done;
        if (o_.progress) o_.progress(o_.context, sum_, total_);
      }
      void Note(const std::string& line) override {
        if (o_.note) o_.note(o_.context, platform::Printable(line).c_str());
      }

     private:
      // The options live in omz_create's frame, which outlasts this object.
      const omz_create_options& o_;
      std::vector<uint64_t> done_;
      uint64_t sum_ = 0, total_ = 0;
    } callbacks(o);

    seek::CreateReport report;
    const platform::Error e = seek::CreateOmz(request, callbacks, report);
    // The summary is filled even when creation fails, with whatever the report holds by then.
    if (summary) {
      summary->members = report.members.size();
      summary->members_without = report.without;
      for (const seek::CreatedMember& m : report.members) summary->members_damaged += m.clean ? 0 : 1;
      summary->seek_points = report.points;
      summary->bytes_written = report.bytes;
      summary->format = report.format == seek::OmzFormat::Omz2 ? 2 : 1;
    }
    if (e) {
      say(platform::Printable(e.message));
      return static_cast<omz_result>(e.status);
    }
    // With no error but damaged members, only the first damaged one's name and result reach the
    // message.
    if (!report.Clean()) {
      for (const seek::CreatedMember& m : report.members)
        if (!m.clean) {
          say(platform::Printable(m.name + ": " + m.result));
          break;
        }
      return OMZ_ERROR_DATA;
    }
    return OMZ_OK;
  } catch (const std::bad_alloc&) {
    say(kNoMemory);
    return OMZ_ERROR_NO_MEMORY;
  } catch (...) {
    say("unforeseen failure");
    return OMZ_ERROR_DATA;
  }
}

const char* omz_version(void) { return OMZ_VERSION_STRING; }

}  // extern "C"
