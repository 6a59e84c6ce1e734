// Placeholder bodies until the card and dialog files land.
#include "companion/csplocalaccess/dialog.h"

namespace csplocalaccess {

base::Error PresentationCard::Validate() const { return ErrDialogDataRejected; }
PresentationCard PresentationCard::Clone() const { return *this; }
base::Result<CardImages> PresentationCard::Images() const { return base::Fail(ErrDialogDataRejected); }
std::string PresentationCard::String() const { return "Telvora local dated card [redacted]"; }
base::Error Validate(const std::optional<PresentationCard>&) { return ErrDialogDataRejected; }
std::optional<PresentationCard> Clone(const std::optional<PresentationCard>& card) { return card; }
base::Result<CardImages> Images(const std::optional<PresentationCard>&) {
  return base::Fail(ErrDialogDataRejected);
}
std::optional<PresentationCard> presentationCardAt(const std::optional<PresentationCard>&,
                                                   base::WallTime) {
  return std::nullopt;
}
base::Error PresentationNotice::Validate() const { return ErrDialogDataRejected; }
std::string PresentationNotice::String() const { return "Telvora local profile notice [redacted]"; }
std::string CardJSON(const PresentationCard&) { return {}; }
std::string NoticeJSON(const PresentationNotice&) { return {}; }
base::Result<PresentationNotice> DecodePresentationNotice(std::string_view) {
  return base::Fail(ErrDialogDataRejected);
}
void PrintTo(const PresentationCard& card, std::ostream* os) { *os << card.String(); }
void PrintTo(const std::optional<PresentationCard>&, std::ostream* os) {
  *os << "Telvora local dated card [redacted]";
}
void PrintTo(const PresentationCard*, std::ostream* os) { *os << "Telvora local dated card [redacted]"; }
void PrintTo(const PresentationNotice& n, std::ostream* os) { *os << n.String(); }
std::ostream& operator<<(std::ostream& os, const PresentationCard& card) { return os << card.String(); }
std::ostream& operator<<(std::ostream& os, const PresentationNotice& n) { return os << n.String(); }

base::Error DialogRequest::Validate() const { return ErrDialogDataRejected; }
base::Error DialogRequest::ValidateResponse(const DialogResponse&) const { return ErrDialogDataRejected; }
base::Result<csplocalaccess::Policy> DialogRequest::DefaultPolicy() const {
  return base::Fail(ErrDialogDataRejected);
}
std::string EncodeDialogRequest(const DialogRequest&) { return {}; }
std::string EncodeDialogResponse(const DialogResponse&) { return {}; }
base::Result<DialogRequest> DecodeDialogRequest(std::string_view) {
  return base::Fail(ErrDialogDataRejected);
}
base::Result<DialogResponse> DecodeDialogResponse(std::string_view, const DialogRequest&) {
  return base::Fail(ErrDialogDataRejected);
}
base::Result<DialogResponse> RunDialog(const base::Context&, std::string_view, const DialogRequest&) {
  return base::Fail(ErrDialogDataRejected);
}
base::Result<DialogResponse> RunDialog(const base::Context&, std::string_view, const DialogRequest&,
                                       continuous::Clock&) {
  return base::Fail(ErrDialogDataRejected);
}
void PrintTo(const DialogRequest&, std::ostream* os) { *os << "dialog request"; }
void PrintTo(const DialogResponse&, std::ostream* os) { *os << "dialog response"; }

}  // namespace csplocalaccess
