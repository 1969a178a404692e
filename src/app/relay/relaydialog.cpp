#include "app/relay/relaydialog.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/qtext.hpp"
#include "state/settings.hpp"
#include "platform/dataprotect.hpp"

namespace tindrell::app {

namespace {

// The whole test, provider request included, gets this long.
constexpr auto kTestLimit = std::chrono::seconds(20);
constexpr const char* kGrey = "color: rgb(102, 102, 102);";

// Plain text is forced because some of these labels later show error messages and text derived
// from the fields, which must not be read as markup. The label has no parent yet; the layout it is
// added to gives it one.
QLabel* wrapped(std::string_view text, const char* style = nullptr) {
  auto* l = new QLabel(q(text));
  l->setWordWrap(true);
  l->setTextFormat(Qt::PlainText);
  if (style != nullptr) l->setStyleSheet(style);
  return l;
}

// Indexed by the numeric value of the field, so the order must follow turnField. A field added
// there needs a name here too: a list that is too short still compiles and leaves a null pointer
// at its end. The names become object names, for example "coturnURLRow" and "coturnURLEdit".
const char* rowName(turnField f) {
  static const char* names[kTurnFieldCount] = {"cloudflareKeyID", "coturnURL",  "staticURLs", "staticUsername",
                                               "twilioAccountSID", "customURL", "secret"};
  return names[static_cast<int>(f)];
}

}  // namespace

std::string RelayDialog::turnRow::text() const { return edit->text().toStdString(); }

RelayDialog::RelayDialog(const AppContext& app_, std::shared_ptr<turn::TurnCache> cache_,
                         std::function<void(const std::string&)> openPage, QWidget* owner)
    : QDialog(owner), app(app_), cache(std::move(cache_)) {
  const state::Settings opened = turn::OpenSecrets(state::loadClientSettings(app.dir));
  saved = turn::TurnConfigFromSettings(opened);
  setObjectName("relayDialog");
  setModal(true);
  setWindowTitle(q(kRelayTitle));
  setMinimumWidth(560);

  auto* v = new QVBoxLayout(this);
  v->addWidget(wrapped(kRelayIntro1));
  v->addWidget(wrapped(kRelayIntro2));
  v->addWidget(wrapped(kRelayPrivacy, kGrey));
  auto* guide = new QLabel(QString("<a href=\"guide\">%1</a>").arg(q(kRelayGuideLink).toHtmlEscaped()));
  guide->setObjectName("relayGuideLink");
  guide->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  QObject::connect(guide, &QLabel::linkActivated, this, [this, openPage = std::move(openPage)](const QString&) {
    const auto settings = state::loadClientSettings(app.dir);
    auto it = settings.find(std::string(kHelpSiteSetting));
    std::string site = it == settings.end() || it->second.empty() ? std::string(kDefaultHelpSite) : it->second;
    while (!site.empty() && site.back() == '/') site.pop_back();
    if (openPage) openPage(site + std::string(kRelayGuidePath));
  });
  v->addWidget(guide);

  auto* providerRow = new QHBoxLayout;
  auto* providerLbl = new QLabel("Provider");
  providerLbl->setMinimumWidth(130);
  providerRow->addWidget(providerLbl);
  providerBox = new QComboBox;
  providerBox->setObjectName("relayProvider");
  int current = 0;
  for (const auto& p : turn::Providers()) {
    if (p.value == saved.Provider) current = providerBox->count();
    providerBox->addItem(q(p.label), q(p.value));
  }
  providerBox->setCurrentIndex(current);
  secrets = turnSecretBox(provider(), turn::SavedSecrets(opened));
  providerRow->addWidget(providerBox, 1);
  v->addLayout(providerRow);

  const turnFieldValues initial = turnFieldsOf(saved);
  for (int i = 0; i < kTurnFieldCount; ++i) {
    turnRow& r = rows[static_cast<std::size_t>(i)];
    r.field = static_cast<turnField>(i);
    r.row = new QWidget;
    r.row->setObjectName(QString(rowName(r.field)) + "Row");
    auto* h = new QHBoxLayout(r.row);
    h->setContentsMargins(0, 0, 0, 0);
    r.label = new QLabel;
    r.label->setMinimumWidth(130);
    r.edit = new QLineEdit(q(r.field == turnField::Secret ? secrets.show(provider())
                                                          : initial[static_cast<std::size_t>(i)]));
    r.edit->setObjectName(QString(rowName(r.field)) + "Edit");
    if (r.field == turnField::Secret) r.edit->setEchoMode(QLineEdit::Password);
    h->addWidget(r.label);
    h->addWidget(r.edit, 1);
    v->addWidget(r.row);
    if (r.field == turnField::Secret) {
      QObject::connect(r.edit, &QLineEdit::textChanged, this,
                       [this](const QString& text) { secrets.typed(text.toStdString()); });
    }
    QObject::connect(r.edit, &QLineEdit::textChanged, this, [this] { refresh(); });
  }

  hintLbl = wrapped("", kGrey);
  hintLbl->setObjectName("relayHint");
  v->addWidget(hintLbl);
  coturnNote = wrapped(kTurnCoturnNote, kGrey);
  coturnNote->setObjectName("relayCoturnNote");
  v->addWidget(coturnNote);
  warningLbl = wrapped("", "color: rgb(176, 80, 0);");
  warningLbl->setObjectName("relayWarning");
  warningLbl->hide();
  v->addWidget(warningLbl);
  auto* atRest = wrapped(turnAtRestNote(platform::DataProtectionInUse()), kGrey);
  atRest->setObjectName("relayAtRest");
  v->addWidget(atRest);
  footerLbl = wrapped("", kGrey);
  footerLbl->setObjectName("relayFooter");
  v->addWidget(footerLbl);
  summaryLbl = wrapped("");
  summaryLbl->setObjectName("relaySummary");
  v->addWidget(summaryLbl);
  resultLbl = wrapped("");
  resultLbl->setObjectName("relayResult");
  v->addWidget(resultLbl);

  v->addSpacing(8);
  auto* buttons = new QHBoxLayout;
  saveBtn = new QPushButton("Save");
  saveBtn->setObjectName("relaySave");
  testBtn = new QPushButton("Test");
  testBtn->setObjectName("relayTest");
  auto* closeBtn = new QPushButton("Close");
  closeBtn->setObjectName("relayClose");
  for (auto* b : {saveBtn, testBtn, closeBtn}) b->setAutoDefault(false);
  buttons->addWidget(saveBtn);
  buttons->addWidget(testBtn);
  buttons->addStretch(1);
  buttons->addWidget(closeBtn);
  v->addLayout(buttons);

  QObject::connect(providerBox, &QComboBox::currentIndexChanged, this, [this] {
    showSecret();
    refresh();
  });
  QObject::connect(saveBtn, &QPushButton::clicked, this, [this] { onSave(); });
  QObject::connect(testBtn, &QPushButton::clicked, this, [this] { onTest(); });
  QObject::connect(closeBtn, &QPushButton::clicked, this, [this] { reject(); });
  refresh();
}

void RelayDialog::run(const AppContext& app, std::shared_ptr<turn::TurnCache> cache,
                      std::function<void(const std::string&)> openPage, QWidget* owner) {
  auto* dlg = new (std::nothrow) RelayDialog(app, std::move(cache), std::move(openPage), owner);
  if (dlg == nullptr) {
    app.errorBox(std::string(kRelayTitle), base::Error::New("the dialog could not be created"));
    return;
  }
  // open() returns at once, so the dialog outlives this function and has to delete itself when
  // closed.
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->open();
}

// Reads the value stored with the selected item, not its label. A value that turn::Valid rejects
// is replaced here, so callers do not see it.
std::string RelayDialog::provider() const {
  const std::string p = providerBox->currentData().toString().toStdString();
  return turn::Valid(p) ? p : std::string(turn::kProviderTindrell);
}

// Reads hidden rows too. refresh() hides rows without clearing them, so text typed for one
// provider survives a switch to another and back.
turnFieldValues RelayDialog::values() const {
  turnFieldValues v;
  for (std::size_t i = 0; i < rows.size(); ++i) v[i] = rows[i].text();
  return v;
}

void RelayDialog::showSecret() {
  QLineEdit* box = rows[static_cast<std::size_t>(turnField::Secret)].edit;
  const QString text = q(secrets.show(provider()));
  if (box->text() != text) box->setText(text);
}

void RelayDialog::refresh() {
  const std::string p = provider();
  const auto shown = turnFieldsFor(p);
  for (auto& r : rows) {
    const bool visible = std::find(shown.begin(), shown.end(), r.field) != shown.end();
    r.row->setVisible(visible);
    r.label->setText(q(turnFieldLabel(r.field, p)));
    r.edit->setPlaceholderText(q(turnFieldCue(r.field, p)));
  }
  hintLbl->setText(q(turnProviderHint(p)));
  coturnNote->setVisible(p == turn::kProviderCoturn);
  footerLbl->setText(q(turnFooterNote(p)));
  const std::string warning = turnFieldWarning(p, values());
  warningLbl->setText(q(warning));
  warningLbl->setVisible(!warning.empty());
  summaryLbl->setText(q(turnSummary(turnConfigFrom(p, values()))));
  // Follows the flag and not a plain true, because this also runs on keystrokes during a test.
  testBtn->setEnabled(!testing);
  adjustSize();
}

// The file is written first. If that fails, the cache and `saved` keep their old state and the
// typed values stay in the form for another try.
void RelayDialog::onSave() {
  const turn::TurnConfig cfg = turnConfigFrom(provider(), values());
  if (base::Error e = turn::saveTurnConfig(app.dir, cfg)) {
    resultLbl->setText(q(std::string(kRelaySaveFailedPrefix) + e.Text()));
    return;
  }
  if (cache) cache->Invalidate();
  saved = cfg;
  resultLbl->setText(q(kRelaySaved));
  refresh();
}

void RelayDialog::onTest() {
  const turn::TurnConfig cfg = turnConfigFrom(provider(), values());
  testing = true;
  testBtn->setEnabled(false);
  saveBtn->setEnabled(false);
  resultLbl->setText(q(kRelayAsking));
  const AppContext& a = app;
  QPointer<RelayDialog> self(this);
  a.go([&a, self, cfg] {
    std::string outcome;
    auto [ctx, cancel] = requestContext(a, kTestLimit);
    // A PC without an account has no key to sign with; the providers that
    // need one say so, the others do not care.
    std::optional<nostr::Identity> id;
    base::Error idErr;
    if (a.store->HasIdentity()) {
      auto got = a.store->Identity();
      if (got) id = std::move(*got);
      else idErr = got.error();
    }
    if (idErr) {
      outcome = turnTestOutcome({}, idErr);
    } else {
      const turn::TurnMinter minter = turn::MinterFromSettings(state::loadClientSettings(a.dir));
      turn::RelayNotes notes;
      auto servers = minter.Mint(ctx, id ? &*id : nullptr, cfg, &notes);
      outcome = servers ? turnTestOutcome(*servers, {}, notes) : turnTestOutcome({}, servers.error());
    }
    cancel();
    a.post([self, outcome] {
      if (!self) return;
      self->testing = false;
      self->testBtn->setEnabled(true);
      self->saveBtn->setEnabled(true);
      self->resultLbl->setText(q(outcome));
    });
  });
}

}  // namespace tindrell::app
