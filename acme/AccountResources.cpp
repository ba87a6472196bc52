// newAccount (RFC 8555, section 7.3) and the account resource (7.3.2 update,
// 7.3.6 deactivation). An account is found by its key: registering a key
// twice answers the existing account, and onlyReturnExisting never creates.
#include "acme/internal.h"
#include "auth/auth.h"

namespace vantro::acme::internal {
namespace {

boost::json::object AccountJson(const http::Request& r, const Account& a) {
  boost::json::object o;
  o["status"] = Text(a.status);
  boost::json::array contact;
  for (const auto& c : a.contact) contact.emplace_back(c);
  o["contact"] = std::move(contact);
  o["key"] = a.jwk;
  o["orders"] = AcmeUrl(r, "acct/" + a.id + "/orders");
  return o;
}

// Only mailto: addresses of modest size; the server sends no mail, but a
// client's contact list is kept and shown, so it is bounded and checked.
Answer<std::vector<std::string>> Contacts(const boost::json::object& payload) {
  std::vector<std::string> out;
  auto it = payload.find("contact");
  if (it == payload.end()) return out;
  if (!it->value().is_array()) return Refuse(400, "malformed", "contact is not an array");
  if (it->value().get_array().size() > 10)
    return Refuse(400, "invalidContact", "at most 10 contacts");
  for (const auto& c : it->value().get_array()) {
    if (!c.is_string()) return Refuse(400, "malformed", "a contact is not a string");
    std::string text(c.get_string());
    if (!text.starts_with("mailto:"))
      return Refuse(400, "unsupportedContact", "only mailto: contacts");
    if (text.size() > 256 || text.find('@') == std::string::npos ||
        text.find_first_of(",\r\n") != std::string::npos) {
      return Refuse(400, "invalidContact", "\"" + text + "\" is not one e-mail address");
    }
    out.push_back(std::move(text));
  }
  return out;
}

void Send(http::ResponseWriter& w, http::Request& r, int status, const Account& a) {
  w.Header().Set("Location", AcmeUrl(r, "acct/" + a.id));
  SendJson(w, r, status, AccountJson(r, a));
}

}  // namespace

void ServeNewAccount(http::ResponseWriter& w, http::Request& r) {
  auto caller = Authenticate(r, Signer::kJwk);
  if (!caller) return SendProblem(w, r, caller.error());
  auto payload = PayloadObject(*caller);
  if (!payload) return SendProblem(w, r, payload.error());

  if (auto existing = FindAccountByThumbprint(caller->thumbprint)) {
    return Send(w, r, 200, *existing);
  }
  auto only = payload->find("onlyReturnExisting");
  if (only != payload->end() && only->value().is_bool() && only->value().get_bool()) {
    return SendProblem(w, r, Problem{400, "accountDoesNotExist", "no account has this key"});
  }
  auto contact = Contacts(*payload);
  if (!contact) return SendProblem(w, r, contact.error());
  auto jwk = DefinedMembers(caller->jwk);
  if (!jwk) return SendProblem(w, r, jwk.error());
  Account a;
  a.id = RandomToken(12);
  a.thumbprint = caller->thumbprint;
  a.jwk = std::move(*jwk);
  a.contact = std::move(*contact);
  a.createdAt = Now();
  // The binding's key is checked, the account saved, and only then is the
  // key spent, all under one lock: a refused account spends nothing, and
  // two accounts cannot share one key.
  auto bindings = LockExternalBindings();
  auto kid = CheckExternalBinding(*payload, caller->message.url, caller->thumbprint);
  if (!kid) return SendProblem(w, r, kid.error());
  const std::string network = utils::ClientNetwork(auth::ClientAddress(r.remoteAddr));
  if (auto saved = CreateAccount(a, network, !kid->empty()); !saved) {
    return SendProblem(w, r, saved.error());
  }
  if (!kid->empty()) {
    if (auto spent = SpendExternalBinding(*kid, a.id); !spent) {
      DeleteAccount(a.id);
      return SendProblem(w, r, spent.error());
    }
  }
  bindings.unlock();
  Send(w, r, 201, a);
}

void ServeAccount(http::ResponseWriter& w, http::Request& r, std::string_view id) {
  auto caller = Authenticate(r, Signer::kKid);
  if (!caller) return SendProblem(w, r, caller.error());
  Account a = *caller->account;
  if (a.id != id) return SendProblem(w, r, Problem{403, "unauthorized", "this is another account"});
  auto payload = PayloadObject(*caller);
  if (!payload) return SendProblem(w, r, payload.error());
  bool changed = false;
  if (payload->contains("contact")) {
    auto contact = Contacts(*payload);
    if (!contact) return SendProblem(w, r, contact.error());
    a.contact = std::move(*contact);
    changed = true;
  }
  if (auto status = payload->find("status"); status != payload->end()) {
    if (!status->value().is_string() || status->value().get_string() != "deactivated") {
      return SendProblem(w, r, Problem{400, "malformed", "an account can only be deactivated"});
    }
    a.status = AccountStatus::kDeactivated;
    changed = true;
  }
  if (changed) {
    if (auto saved = SaveAccount(a); !saved) return SendProblem(w, r, saved.error());
  }
  Send(w, r, 200, a);
}

}  // namespace vantro::acme::internal

namespace vantro::acme::internal {

// The account's orders list (RFC 8555, 7.1.2.1): the orders not yet expired.
void ServeAccountOrders(http::ResponseWriter& w, http::Request& r, std::string_view id) {
  auto caller = Authenticate(r, Signer::kKid);
  if (!caller) return SendProblem(w, r, caller.error());
  if (caller->account->id != id)
    return SendProblem(w, r, Problem{403, "unauthorized", "this is another account"});
  boost::json::array orders;
  for (const std::string& o : OrdersOf(id)) orders.emplace_back(AcmeUrl(r, "order/" + o));
  SendJson(w, r, 200, boost::json::object{{"orders", std::move(orders)}});
}

}  // namespace vantro::acme::internal

namespace vantro::acme::internal {

// Key change (RFC 8555, 7.3.5): the outer JWS is signed by the account's
// current key, its payload is a JWS signed by the new key (jwk, same url, no
// nonce) whose payload names the account and its old key.
void ServeKeyChange(http::ResponseWriter& w, http::Request& r) {
  auto caller = Authenticate(r, Signer::kKid);
  if (!caller) return SendProblem(w, r, caller.error());
  auto inner = ParseJws(caller->message.payload, false);
  if (!inner) return SendProblem(w, r, inner.error());
  if (!inner->jwk)
    return SendProblem(w, r,
                       Problem{400, "malformed", "the inner JWS must carry the new key as jwk"});
  if (inner->url != caller->message.url) {
    return SendProblem(w, r,
                       Problem{400, "malformed", "the inner JWS url differs from the outer one"});
  }
  auto newKey = KeyFromJwk(*inner->jwk);
  if (!newKey) return SendProblem(w, r, newKey.error());
  if (auto ok = VerifyJws(*inner, newKey->get()); !ok) return SendProblem(w, r, ok.error());
  auto payload = ParseJson(inner->payload);
  if (!payload || !payload->is_object())
    return SendProblem(w, r, Problem{400, "malformed", "the inner payload is not an object"});
  const auto& o = payload->get_object();
  auto account = o.find("account");
  auto oldKey = o.find("oldKey");
  if (account == o.end() || !account->value().is_string() ||
      account->value().get_string() != *caller->message.kid) {
    return SendProblem(w, r, Problem{400, "malformed", "the inner payload must name this account"});
  }
  if (oldKey == o.end() || !oldKey->value().is_object()) {
    return SendProblem(w, r, Problem{400, "malformed", "the inner payload must hold oldKey"});
  }
  auto oldThumbprint = Thumbprint(oldKey->value().get_object());
  if (!oldThumbprint || *oldThumbprint != caller->thumbprint) {
    return SendProblem(w, r, Problem{400, "malformed", "oldKey is not the account's key"});
  }
  auto newThumbprint = Thumbprint(*inner->jwk);
  if (!newThumbprint) return SendProblem(w, r, newThumbprint.error());
  if (auto changed = ChangeAccountKey(caller->account->id, *inner->jwk, *newThumbprint); !changed) {
    return SendProblem(w, r, changed.error());
  }
  auto updated = FindAccount(caller->account->id);
  Send(w, r, 200, *updated);
}

}  // namespace vantro::acme::internal
