#include "zarnim/zarn_im_storage/zarn_im_contact.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <optional>
#include <set>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/zarn_result_codes.h"
#include "zarn_im.pb.h"
#include "zarn_im_api.pb.h"
#include "zarndev/qorv/async_function.h"
#include "zarndev/qorv/singleton.h"
#include "zarndev/qorv/zarn_contain.h"
#include "zarndev/qorv/zarn_lock.h"
#include "zarndev/qorv/zarn_log.h"
#include "zarndev/qorv/zarn_with_memory.h"
#include "zarnim/zarn_im_cgi/cgi_im_acceptfriend_request.h"
#include "zarnim/zarn_im_cgi/cgi_im_oplog.h"
#include "zarnim/zarn_im_logic/im_manager.h"
#include "zarnim/zarn_im_storage/zarn_im_db_manager.h"

namespace {

constexpr int kContactListLimit = 5000;
constexpr int kVerifyListLimit = 10000;
constexpr int kContactAdded = 1;
constexpr int kContactChanged = 2;
constexpr int kContactDeleted = 3;
constexpr unsigned int kOplogModContactRemark = 3;
constexpr unsigned int kOplogDelContact = 4;
// The server's final refusal of a friend acceptance; retrying cannot change it.
constexpr int kVerifyRefused = -2;
constexpr int kVerifyNotStored = -1;
// Spacing of consecutive deletes and alias changes, and of their retries.
constexpr std::uint32_t kQueueGapMs = 2000;
// Retries after the first failure of a delete or an alias change.
constexpr unsigned int kQueueRetries = 3;
constexpr std::uint32_t kVerifyFirstDelayMs = 2000;
// Accepted friend requests follow each other at once.
constexpr std::uint32_t kVerifyNextDelayMs = 0;
// The wait before each retry of a friend acceptance; after the last, the item is given up.
constexpr std::uint32_t kVerifyRetryDelaysMs[] = {2000, 20000, 30000, 40000, 50000};

ZarnImdbManager* Db() { return qorv::singleton<ZarnImdbManager>::instance(); }

// Deletes and alias changes: the first at once, the next and each retry after the gap.
template <typename Item>
typename ZarnImRetryQueue<Item>::Policy SpacedPolicy(
    std::function<void(std::uint32_t delay_ms, const Item& head)> post) {
  return {0, kQueueGapMs, std::vector<std::uint32_t>(kQueueRetries, kQueueGapMs), nullptr,
          std::move(post)};
}

// The report of a contact added or changed, made once: the contact goes with it.
ZarnImContact::ContactReport ReportOf(int type, zarnim::Contact&& contact) {
  ZarnImContact::ContactReport report;
  report.type = type;
  // The contact is stored by now: its report is made again rather than lost to a shortage.
  report.contact = zarn_with_memory([&] { return contact.SerializePartialAsString(); });
  report.zarnimid = std::move(*contact.mutable_zarnimid());
  return report;
}

ImOplogParams OplogParams(unsigned int type, const std::string& entry) {
  ImOplogParams params;
  params.set_type(type);
  params.set_buf(entry);
  return params;
}

}  // namespace

ZarnImContact::ZarnImContact(ImNetwork* network, ImAccount* account, std::string db_path,
                             Reports reports)
    : network_(network),
      account_(account),
      db_path_(std::move(db_path)),
      reports_(std::make_shared<const Reports>(std::move(reports))),
      to_be_deleted_(
          SpacedPolicy<std::string>([this](std::uint32_t delay_ms, const std::string& zarnimid) {
            Post(delay_ms, &ZarnImContact::__deleteContactByName, zarnimid);
          })),
      to_be_updated_(SpacedPolicy<AliasData>([this](std::uint32_t delay_ms, const AliasData& head) {
        Post(delay_ms, &ZarnImContact::__doUpdateContactAlias, head);
      })),
      to_be_verified_({kVerifyFirstDelayMs,
                       kVerifyNextDelayMs,
                       {std::begin(kVerifyRetryDelaysMs), std::end(kVerifyRetryDelaysMs)},
                       [](int err) { return err == kVerifyRefused; },
                       [this](std::uint32_t delay_ms, const zarnim::VerifyUserRequestData& head) {
                         Post(delay_ms, &ZarnImContact::__doAddContactVerify, head);
                       }}) {}

ZarnImContact::~ZarnImContact() { Close(); }

bool ZarnImContact::Close() noexcept {
  // Runs on other threads end first; later ones find the gate closed.
  gate_->Close();
  qorv::promise requests[3];
  {
    ZarnLock lock(mutex_);
    requests[0] = std::move(del_request_);
    requests[1] = std::move(alias_request_);
    requests[2] = std::move(verify_request_);
  }
  bool ended = true;
  for (qorv::promise& request : requests) {
    if (request.state() == nullptr) continue;
    ended = qorv::contain("a contact request could not be cancelled",
                          [&request] { request.cancel(); }) &&
            ended;
  }
  // Items left queued find the gate closed.
  if (qorv::executor* exec = ImManager::Instance()->im_executor()) {
    qorv::contain("the contacts' posted work could not be removed",
                  [this, exec] { exec->get_looper()->remove_owner_tasks(this); });
  }
  return ended;
}

ZarnImContact::Batch::Batch(ZarnImContact* contact)
    : contact_(contact), db_batch_(Db(), contact->db_path_) {
  ZarnLock lock(contact_->mutex_);
  if (contact_->batch_ == nullptr) {
    contact_->batch_ = this;
    contact_->batch_thread_ = std::this_thread::get_id();
    outermost_ = true;
  } else {
    contacts_before_ = contact_->batch_->contacts_.size();
    held_before_ = contact_->batch_->held_.size();
  }
}

ZarnImContact::Batch::~Batch() { End(false, false, nullptr); }

bool ZarnImContact::Batch::commit(std::function<void()> stored) {
  return End(true, true, std::move(stored));
}

void ZarnImContact::Batch::rollback() { End(false, true, nullptr); }

bool ZarnImContact::Batch::End(bool commit, bool notices, std::function<void()> stored) {
  if (ended_) return false;
  ended_ = true;
  bool committed = false;
  if (commit) {
    committed = db_batch_.commit();
  } else {
    db_batch_.rollback();
  }
  const auto is_stored = [](const HeldReport& report) { return report.stored; };
  std::vector<ContactReport> contacts;
  std::vector<HeldReport> held;
  std::vector<std::function<void()>> on_stored;
  {
    ZarnLock lock(contact_->mutex_);
    if (outermost_) {
      contact_->batch_ = nullptr;
      contacts.swap(contacts_);
      held.swap(held_);
      on_stored.swap(on_stored_);
    } else if (contact_->batch_ != nullptr) {
      Batch& outer = *contact_->batch_;
      if (committed) {
        // Nothing of the scope is left to run it: a hook that cannot be handed over for lack of
        // memory is dropped, logged.
        try {
          if (stored) on_stored_.push_back(std::move(stored));
          for (std::function<void()>& hook : on_stored_)
            outer.on_stored_.push_back(std::move(hook));
        } catch (const std::bad_alloc&) {
          VEXO_LOG(4, "no memory to keep what runs after the commit of the batch");
        }
      } else if (outer.held_.size() >= held_before_) {
        // The reports of this scope's changes, which are not stored; its notices stay.
        if (outer.contacts_.size() > contacts_before_) outer.contacts_.resize(contacts_before_);
        outer.held_.erase(
            std::remove_if(outer.held_.begin() + held_before_, outer.held_.end(), is_stored),
            outer.held_.end());
      }
    }
  }
  if (!outermost_) return committed;
  if (!committed) {
    const std::size_t changes =
        contacts.size() + std::count_if(held.begin(), held.end(), is_stored);
    if (changes != 0) VEXO_LOG(4, "%_ contact changes rolled back, not reported", changes);
    contacts.clear();
    if (notices) {
      held.erase(std::remove_if(held.begin(), held.end(), is_stored), held.end());
    } else {
      held.clear();
    }
  }
  // Nothing from the end of the scope to here may throw, or the manager would keep a batch that
  // is gone: the own hook is run here, not kept with the nested ones, which needs memory.
  if (committed) {
    if (stored) stored();
    for (const std::function<void()>& hook : on_stored) hook();
  }
  // Through a share of the reporting functions: a callback may delete the manager. The contact
  // reports between two others go out in one step.
  const std::shared_ptr<const Reports> shared = contact_->reports_;
  const Reports& reports = *shared;
  std::size_t told = 0;
  const auto tell_contacts = [&](std::size_t until) {
    until = std::min(until, contacts.size());
    if (until > told && reports.contact_update) {
      reports.contact_update(contacts.data() + told, until - told);
    }
    told = std::max(told, until);
  };
  for (const HeldReport& report : held) {
    tell_contacts(report.contacts_before);
    report.report(reports);
  }
  tell_contacts(contacts.size());
  return committed;
}

template <typename HoldIn>
bool ZarnImContact::Hold(HoldIn hold) {
  ZarnLock lock(mutex_);
  if (batch_ == nullptr || batch_thread_ != std::this_thread::get_id()) return false;
  hold(*batch_);
  return true;
}

// Calls the report through a share of the functions, so that a callback that deletes the
// manager does not delete the function it runs in. A held report keeps copies of `args`. What it
// tells has happened: a report that cannot be held in a batch for lack of memory is held after a
// pause; one told at once needs no memory.
template <typename Report, typename... Args>
void ZarnImContact::Tell(Report Reports::*report, const Args&... args) {
  if (!((*reports_).*report)) return;
  const bool held = zarn_with_memory([&] {
    return Hold([&](Batch& batch) {
      batch.held_.push_back({batch.contacts_.size(), /*stored=*/true,
                             [report, values = std::make_tuple(args...)](const Reports& reports) {
                               std::apply(reports.*report, values);
                             }});
    });
  });
  if (held) return;
  const std::shared_ptr<const Reports> reports = reports_;
  ((*reports).*report)(args...);
}

void ZarnImContact::TellContact(ContactReport report) {
  if (!reports_->contact_update) return;
  // A vector that cannot grow keeps the report where it was.
  const bool held = zarn_with_memory(
      [&] { return Hold([&](Batch& batch) { batch.contacts_.push_back(std::move(report)); }); });
  if (held) return;
  const std::shared_ptr<const Reports> reports = reports_;
  reports->contact_update(&report, 1);
}

void ZarnImContact::tellNotice(std::function<void()> notice) {
  const bool held = zarn_with_memory([&] {
    return Hold([&](Batch& batch) {
      batch.held_.push_back(
          {batch.contacts_.size(), /*stored=*/false, [notice](const Reports&) { notice(); }});
    });
  });
  if (!held) notice();
}

template <typename Member, typename... Args>
void ZarnImContact::Post(std::uint32_t delay_ms, Member member, Args&&... args) {
  qorv::executor* exec = get_im_executor();
  if (exec == nullptr) return;
  // The item takes its pass before it reaches the manager: removing the manager's items does not
  // wait for one that is running, and the manager is deleted right after.
  auto item = qorv::make_callable_item(
      [this, gate = gate_, member,
       bound = std::make_tuple(std::decay_t<Args>(std::forward<Args>(args))...)] {
        ZarnWorkGate::Pass pass(*gate);
        if (!pass) return;
        std::apply([this, member](const auto&... values) { (this->*member)(values...); }, bound);
      },
      this);
  if (delay_ms == 0) {
    exec->get_looper()->post(item.release());
  } else {
    exec->get_looper()->post_delayed(item.release(), delay_ms);
  }
}

void ZarnImContact::Send(qorv::promise* slot, qorv::promise request,
                         std::function<void(int)> completion, std::function<void(int)> end) {
  {
    ZarnLock lock(mutex_);
    *slot = request;
  }
  request.then([gate = gate_, completion = std::move(completion), end = std::move(end)](int code) {
    ZarnWorkGate::Pass pass(*gate);
    if (!pass) return;
    try {
      completion(code);
    } catch (const std::bad_alloc&) {
      // The end is not posted: it runs here, as failed for lack of memory, so that its queue
      // tries the head again.
      VEXO_LOG(4, "no memory to complete the operation (code %_), it ends with %_", code,
               kZarnImErrNoMemory);
      end(kZarnImErrNoMemory);
    }
  });
}

template <typename Start, typename End>
bool ZarnImContact::StartOrEnd(Start start, End end) {
  std::optional<int> ended;
  try {
    ended = start();
  } catch (const std::bad_alloc&) {
    VEXO_LOG(4, "no memory to start the operation, it ends with %_", kZarnImErrNoMemory);
    ended = kZarnImErrNoMemory;
  }
  return ended.has_value() ? end(*ended) : true;
}

bool ZarnImContact::getAllContacts(std::vector<zarnim::Contact>& out) {
  return Db()->getAllContacts(db_path_, out, kContactListLimit);
}

bool ZarnImContact::getAllUnVerifyContacts(std::vector<std::string>& out) {
  return Db()->getAllVerifyContacts(db_path_, out, kVerifyListLimit);
}

bool ZarnImContact::getContact(const std::string& zarnimid, zarnim::Contact& out) {
  return Db()->getContactByZarnimId(db_path_, zarnimid, out);
}

bool ZarnImContact::isContactExsit(const std::string& zarnimid) {
  VEXO_SCOPED_LOG(0, "");
  return Db()->isContactExsit(db_path_, zarnimid);
}

unsigned long ZarnImContact::storeFailures() { return Db()->failures(db_path_); }

bool ZarnImContact::storeOpen() { return Db()->ensureOpen(db_path_); }

bool ZarnImContact::updateContact(std::string zarnimid, zarnim::Contact&& contact,
                                  zarnim::Contact* old) {
  // The lookup and the write try to open a store that could not be opened once between them.
  const ZarnImdbManager::Operation operation(Db(), db_path_);
  zarnim::Contact stored;
  if (!Db()->getContactByZarnimId(db_path_, zarnimid, stored)) {
    VEXO_LOG(1, "The contact does not exist, zarnimId = %_", zarnimid);
    return false;
  }
  if (old != nullptr) *old = stored;
  if (!Db()->updateContactToDB(db_path_, contact)) {
    VEXO_LOG(1, "Failed to update contact, zarnimId = %_", zarnimid);
    return false;
  }
  TellContact(ReportOf(kContactChanged, std::move(contact)));
  return true;
}

bool ZarnImContact::addContact(zarnim::Contact&& contact, bool known_new) {
  const ZarnImdbManager::Operation operation(Db(), db_path_);
  if (!known_new && Db()->isContactExsit(db_path_, contact.zarnimid())) {
    if (!Db()->updateContactToDB(db_path_, contact)) {
      VEXO_LOG(4, "Failed to update contact.");
      return false;
    }
    TellContact(ReportOf(kContactChanged, std::move(contact)));
    return true;
  }
  // A contact that is not stored is not announced as added.
  if (!Db()->addContactToDB(db_path_, contact)) {
    VEXO_LOG(4, "add contact failed, zarnimId=%_", contact.zarnimid());
    return false;
  }
  TellContact(ReportOf(kContactAdded, std::move(contact)));
  return true;
}

bool ZarnImContact::deleteContactLocally(const std::string& zarnimid) {
  VEXO_SCOPED_LOG(0, "");
  // The application hears of it with an empty contact.
  return __doDeleteContact(zarnimid, zarnim::Contact());
}

bool ZarnImContact::__doDeleteContact(const std::string& zarnimid, const zarnim::Contact& contact) {
  if (!DeleteStored(zarnimid)) return false;
  ReportDeleted(zarnimid, contact);
  return true;
}

bool ZarnImContact::DeleteStored(const std::string& zarnimid) {
  if (Db()->deleteContactByZarnimId(db_path_, zarnimid)) return true;
  VEXO_LOG(1, "Failed to delete contact, zarnimId =%_", zarnimid);
  return false;
}

void ZarnImContact::ReportDeleted(const std::string& zarnimid, const zarnim::Contact& contact) {
  VEXO_LOG(1, "-->onContactDelete zarnimId:%_", zarnimid);
  TellContact({kContactDeleted, zarnimid, contact.SerializePartialAsString()});
}

bool ZarnImContact::deleteAllContacts() {
  VEXO_SCOPED_LOG(0, "");
  const bool done = Db()->deleteAllContacts(db_path_);
  if (!done) VEXO_LOG(1, "Failed to delete all contact");
  return done;
}

bool ZarnImContact::addContactVerify(unsigned int opcode, unsigned int scene,
                                     const std::string& zarnimid, const std::string& nickname,
                                     const std::string& smallheadimgurl,
                                     const std::string& bigheadimgurl, const std::string& ticket,
                                     const std::string& content) {
  // The ticket answers the request: its length only.
  VEXO_LOG(0, "zarnimid=%_, ticket=<%_ bytes>", zarnimid, ticket.size());
  const ZarnImdbManager::Operation operation(Db(), db_path_);
  zarnim::VerifyUserRequestData request;
  Db()->getVerifyContactItemByZarnimId(db_path_, zarnimid, request);
  request.set_zarnimid(zarnimid);
  request.set_verifyuserticket(ticket);
  request.set_content(content);
  request.set_nickname(nickname);
  request.set_opcode(opcode);
  request.set_scene(scene);
  request.set_smallheadimgurl(smallheadimgurl);
  request.set_bigheadimgurl(bigheadimgurl);
  const std::string serialised = request.SerializePartialAsString();
  // One statement replaces the stored request, so a failure keeps the old one, and a request
  // that was not stored is not announced.
  if (!Db()->putVerifyContactItemToDB(db_path_, zarnimid, serialised)) return false;
  Tell(&Reports::contact_verify_request_update, zarnimid, serialised);
  return true;
}

bool ZarnImContact::deleteContactByZarnimId(std::string zarnimid) {
  VEXO_SCOPED_LOG(0, "");
  to_be_deleted_.push(std::move(zarnimid));
  return true;
}

bool ZarnImContact::deleteAllSvrContact() {
  std::vector<zarnim::Contact> contacts;
  if (!Db()->getAllContacts(db_path_, contacts, kContactListLimit)) return false;
  for (const zarnim::Contact& contact : contacts) deleteContactByZarnimId(contact.zarnimid());
  return true;
}

bool ZarnImContact::__deleteContactByName(std::string zarnimid) {
  VEXO_SCOPED_LOG(0, "");
  // A deletion that the server confirmed and the store reported failed, found done now.
  std::optional<zarnim::Contact> gone;
  return StartOrEnd(
      [&] {
        VEXO_LOG(1, "__deleteContactByName zarnimId: %_", zarnimid);
        zarnim::Contact contact;
        bool found = false;
        if (!Db()->lookupContactByZarnimId(db_path_, zarnimid, contact, &found)) {
          // Not known to be absent: tried again like a failed request.
          return std::optional<int>(kZarnImErrNotStored);
        }
        if (!found) {
          gone = TakeUnsureDeletion(zarnimid);
          if (gone) {
            VEXO_LOG(1, "the deletion of %_ is stored after all", zarnimid);
          } else {
            VEXO_LOG(1, "The contact does not exist, zarnimId = %_", zarnimid);
          }
          return std::optional<int>(0);
        }
        zarn::DelContactOplog entry;
        entry.set_zarnimid(zarnimid);
        Send(
            &del_request_,
            ZarnImOplogsAsync(network_, account_,
                              OplogParams(kOplogDelContact, entry.SerializeAsString())),
            [this, contact](int code) {
              VEXO_LOG(1, "imUpdateProfile errCode=%_", code);
              Post(0, &ZarnImContact::__onDelContactComplete, code, true, contact, false);
            },
            [this](int err) { __onDelContactComplete(err, false, zarnim::Contact(), false); });
        return std::optional<int>();
      },
      [&](int err) {
        return gone ? __onDelContactComplete(err, false, *gone, /*stored=*/true)
                    : __onDelContactComplete(err, false, zarnim::Contact(), false);
      });
}

bool ZarnImContact::__onDelContactComplete(int err, bool sent, const zarnim::Contact& contact,
                                           bool stored) {
  VEXO_SCOPED_LOG(0, "");
  // The item is done only once the server's deletion is in the store as well; one the store
  // could not take is tried again like a failed request, the deletion sent again.
  bool deleted = stored;
  if (err == 0 && sent) {
    try {
      deleted = DeleteStored(contact.zarnimid());
      if (!deleted) {
        err = kZarnImErrNotStored;
        // A commit whose folder sync failed has the deletion in the file all the same: the
        // retry, finding the contact gone, reports it then.
        ZarnLock lock(mutex_);
        unsure_deletions_[contact.zarnimid()] = contact;
      }
    } catch (const std::bad_alloc&) {
      // The step ends all the same: its queue must not stay busy with nothing to end it.
      err = kZarnImErrNoMemory;
    }
  }
  VEXO_LOG(1, "onDelContactComplete(errcode= %_), m_toBeDeleted size = %_", err,
           to_be_deleted_.size());
  std::string head;
  if (to_be_deleted_.complete(err, &head)) {
    if (err != 0) {
      // Given up: a contact whose deletion keeps failing stays stored, and nothing says it was
      // deleted.
      VEXO_LOG(4, "deleting %_ given up after %_ attempts (last %_), it stays stored", head,
               to_be_deleted_.tries(), err);
    }
    TakeUnsureDeletion(head);
  }
  if (deleted) ReportDeleted(contact.zarnimid(), contact);
  return true;
}

std::optional<zarnim::Contact> ZarnImContact::TakeUnsureDeletion(const std::string& zarnimid) {
  ZarnLock lock(mutex_);
  const auto it = unsure_deletions_.find(zarnimid);
  if (it == unsure_deletions_.end()) return std::nullopt;
  std::optional<zarnim::Contact> contact(std::move(it->second));
  unsure_deletions_.erase(it);
  return contact;
}

bool ZarnImContact::updateContactAlias(std::string zarnimid, std::string alias) {
  VEXO_SCOPED_LOG(0, "");
  to_be_updated_.push(AliasData{std::move(zarnimid), std::move(alias)});
  return true;
}

bool ZarnImContact::__doUpdateContactAlias(AliasData head) {
  VEXO_SCOPED_LOG(0, "");
  return StartOrEnd(
      [&] {
        zarnim::Contact contact;
        bool found = false;
        if (!Db()->lookupContactByZarnimId(db_path_, head.zarnimid, contact, &found)) {
          return std::optional<int>(kZarnImErrNotStored);
        }
        if (!found) {
          VEXO_LOG(1, "The contact does not exist, zarnimId = %_", head.zarnimid);
          return std::optional<int>(0);
        }
        zarn::ModContactRemarkOplog entry;
        entry.set_zarnimid(head.zarnimid);
        entry.set_remark(head.alias);
        Send(
            &alias_request_,
            ZarnImOplogsAsync(network_, account_,
                              OplogParams(kOplogModContactRemark, entry.SerializeAsString())),
            [this, head](int code) {
              VEXO_LOG(1, "UpdateContactAlias errCode=%_", code);
              // An alias the server took but the store did not is no success: it is tried again
              // and at last reported as not stored.
              if (code == 0 && !StoreAlias(head)) code = kZarnImErrNotStored;
              Post(0, &ZarnImContact::__onUpdateContactAliasEnd, code);
            },
            [this](int err) { __onUpdateContactAliasEnd(err); });
        return std::optional<int>();
      },
      [&](int err) { return __onUpdateContactAliasEnd(err); });
}

bool ZarnImContact::StoreAlias(const AliasData& alias) {
  // The alias goes onto the contact as stored now: a sync page may have changed or deleted it
  // while the request was in flight, and a copy read before would undo that. A contact deleted
  // meanwhile needs nothing written.
  const ZarnImdbManager::Operation operation(Db(), db_path_);
  zarnim::Contact stored;
  bool found = false;
  if (!Db()->lookupContactByZarnimId(db_path_, alias.zarnimid, stored, &found)) return false;
  if (!found) return true;
  stored.set_remark(alias.alias);
  return Db()->updateContactToDB(db_path_, stored);
}

bool ZarnImContact::__onUpdateContactAliasEnd(int err) {
  VEXO_SCOPED_LOG(0, "");
  VEXO_LOG(1, "onUpdateContactAliasEnd(errcode= %_), m_toBeUpdated size = %_", err,
           to_be_updated_.size());
  // A failing head is tried again before the application hears of it; one that keeps failing
  // is reported and dropped, so that the changes behind it still run.
  AliasData head;
  if (!to_be_updated_.complete(err, &head)) return true;
  Tell(&Reports::update_contact_alias, err, head.zarnimid, head.alias);
  return true;
}

void ZarnImContact::startVerifyContact(const std::string& zarnimid, bool accept) {
  VEXO_SCOPED_LOG(0, "");
  if (!accept) {
    Db()->deleteVerifyContactItemByZarnimId(db_path_, zarnimid);
    return;
  }
  zarnim::VerifyUserRequestData request;
  if (!Db()->getVerifyContactItemByZarnimId(db_path_, zarnimid, request)) {
    Tell(&Reports::handle_contact_verify_request_complete, zarnimid, kVerifyNotStored);
    return;
  }
  to_be_verified_.push(std::move(request));
}

bool ZarnImContact::__doAddContactVerify(zarnim::VerifyUserRequestData head) {
  VEXO_SCOPED_LOG(0, "");
  bool accepted = false;
  {
    ZarnLock lock(mutex_);
    accepted = accepted_unforgotten_.count(head.zarnimid()) != 0;
  }
  // Accepted already: the server is not asked again, the request is only forgotten.
  if (accepted) return __onAddContactVerifyEnd(0, head.zarnimid());
  return StartOrEnd(
      [&] {
        Send(
            &verify_request_,
            ZarnImAcceptFriendRequestAsync(network_, account_, head.zarnimid(),
                                           head.verifyuserticket()),
            [this, zarnimid = head.zarnimid()](int code) {
              VEXO_LOG(1, "imAcceptFriendRequest errCode=%_", code);
              Post(0, &ZarnImContact::__onAddContactVerifyEnd, code, zarnimid);
            },
            [this, zarnimid = head.zarnimid()](int err) {
              __onAddContactVerifyEnd(err, zarnimid);
            });
        return std::optional<int>();
      },
      [&](int err) { return __onAddContactVerifyEnd(err, head.zarnimid()); });
}

bool ZarnImContact::__onAddContactVerifyEnd(int err, std::string zarnimid) {
  VEXO_SCOPED_LOG(0, "");
  if (err == 0) VEXO_LOG(1, "new verify zarnimId=%_", zarnimid);
  // Forgotten before the report, as the report is the last thing done: its callback may stop
  // the object and close the database.
  if (err == 0 || err == kVerifyRefused) {
    bool forgotten = false;
    try {
      forgotten = Db()->deleteVerifyContactItemByZarnimId(db_path_, zarnimid);
      if (err == 0) {
        ZarnLock lock(mutex_);
        if (forgotten) {
          accepted_unforgotten_.erase(zarnimid);
        } else {
          // The server has it; the retry only forgets it, and a request that stays listed is
          // never reported done.
          accepted_unforgotten_.insert(zarnimid);
        }
      }
    } catch (const std::bad_alloc&) {
      // Kept, it can be accepted again; the step ends all the same.
      VEXO_LOG(4, "no memory to forget the answered friend request of %_", zarnimid);
    }
    if (!forgotten && err == 0) {
      VEXO_LOG(4, "the accepted friend request of %_ could not be forgotten, tried again",
               zarnimid);
      err = kZarnImErrNotStored;
    }
  }
  // Done, refused, or given up after the last retry: the requests behind it go on. A request
  // given up stays stored, so it can be accepted again.
  zarnim::VerifyUserRequestData head;
  if (!to_be_verified_.complete(err, &head)) return true;
  if (err != 0) {
    ZarnLock lock(mutex_);
    accepted_unforgotten_.erase(zarnimid);
  }
  Tell(&Reports::handle_contact_verify_request_complete, zarnimid, err);
  return true;
}
