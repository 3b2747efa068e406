// Every QtWebEngine header stays in this file: they cost seconds each time
// they are compiled.
#include "platform/ui/browser/WebEngineBrowserHost.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtWebChannel/QWebChannel>
#include <QtWebEngineCore/QWebEnginePage>
#include <QtWebEngineCore/QWebEngineProfile>
#include <QtWebEngineCore/QWebEngineScript>
#include <QtWebEngineCore/QWebEngineScriptCollection>
#include <QtWebEngineCore/QWebEngineSettings>
#include <QtWebEngineCore/QWebEngineUrlRequestInterceptor>
#include <QtWebEngineWidgets/QWebEngineView>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/FileSystem.h"
#include "platform/ui/Automation.h"
#include "platform/ui/BrowserHost.h"
#include "platform/ui/BrowserHostWindow.h"
#include "platform/ui/Responder.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/Window.h"
#include "platform/ui/browser/BrowserScriptText.h"
#include "platform/ui/desktop/QtBackend.h"

// The one object on a page's channel (moc needs it outside the anonymous
// namespace).
class CBrowserChannelObject final : public QObject {
    Q_OBJECT
public:
    using ReportHandler = std::function<void(int iCall, bool bOk)>;
    CBrowserChannelObject(ReportHandler onReport, QObject* pParent) : QObject(pParent), m_onReport(std::move(onReport)) {}
    // Sets the object for later invoke calls; a call already running keeps its own reference.
    void SetDispatch(std::shared_ptr<CDispatchObject> pObject) { m_pObject = std::move(pObject); }
    // DropPage needs this because the object lives on until Qt deletes it, while the handler holds
    // a plain pointer to the host.
    void Forget() { m_onReport = nullptr; }

    // {ok, value}: ok false for an unknown name, arguments that do not
    // fit, or a failed call.
    Q_INVOKABLE QVariantMap invoke(const QString& name, const QVariantList& args);
    Q_INVOKABLE void report(int call, bool ok);

private:
    ReportHandler m_onReport;
    std::shared_ptr<CDispatchObject> m_pObject;
};

namespace {


constexpr int kBrowserLogWarning = 2;

// The page's end of the calls: the channel's object, a proxy that turns any
// method of `appservices` into a call of the dispatch object, and the entry
// points that the host's script calls run through. A function's promise is
// awaited and its end reported over the channel with the call's number; a
// function that ends at once answers the script call itself.
const char kBootstrapScript[] = R"JS(
(function () {
  'use strict';
  var channelObject = new Promise(function (resolve) {
    new QWebChannel(qt.webChannelTransport, function (channel) { resolve(channel.objects.appservices); });
  });
  function report(call, ok) {
    channelObject.then(function (o) { o.report(call, ok); });
  }
  function pageFunction(name) {
    if (!Object.prototype.hasOwnProperty.call(window, name))
      return null;
    var f = window[name];
    // The page's own functions only, none of the browser's.
    if (typeof f !== 'function' || /\{\s*\[native code\]\s*\}\s*$/.test(Function.prototype.toString.call(f)))
      return null;
    return f;
  }
  function run(call, name, args) {
    var f = pageFunction(name);
    if (f === null)
      return false;
    var result;
    try {
      result = f.apply(window, args);
    } catch (e) {
      return false;
    }
    if (result !== null && (typeof result === 'object' || typeof result === 'function') &&
        typeof result.then === 'function') {
      Promise.resolve(result).then(function () { report(call, true); }, function () { report(call, false); });
      return 'pending';
    }
    return true;
  }
  var services = new Proxy(Object.create(null), {
    get: function (target, name) {
      // Not a promise itself: awaiting the object gives the object.
      if (typeof name !== 'string' || name === 'then')
        return undefined;
      return function () {
        var args = Array.prototype.slice.call(arguments);
        return channelObject.then(function (o) {
          return new Promise(function (resolve, reject) {
            o.invoke(name, args, function (answer) {
              if (answer && answer.ok)
                resolve(answer.value);
              else
                reject(new Error('appservices.' + name + ' failed'));
            });
          });
        });
      };
    }
  });
  Object.defineProperty(window, '__cvnBrowserHost', {
    value: Object.freeze({
      call: function (call, name, args) { return run(call, name, args); },
      callWithObject: function (call, name) { return run(call, name, [services]); }
    })
  });
})();
)JS";

// The length is passed along, so a null character inside the text does not cut it short.
QString ToQString(const std::wstring& text)
{
    return QString::fromWCharArray(text.c_str(), static_cast<qsizetype>(text.size()));
}

std::wstring ToWide(const QString& text)
{
    return text.toStdWString();
}

// The settings and the one profile that every page shares; GUI thread,
// except the settings, which requests may read elsewhere.
struct SBrowserEngine {
    // Guards settings, pageFolder and refusedLogged, but not pProfile.
    std::mutex settingsLock;
    SWebEngineBrowserSettings settings;
    QString pageFolder;  // canonical, without a trailing '/'
    // Scheme and authority of addresses already refused, so that each is logged once until the
    // settings are registered anew.
    std::set<QString> refusedLogged;
    QWebEngineProfile* pProfile = nullptr;
};

SBrowserEngine& BrowserEngine()
{
    static SBrowserEngine s_engine;
    return s_engine;
}

QString CanonicalPageFolder(const std::string& configured)
{
    std::string folder = configured;
    // Without a configured folder, "pages" beside the program is used, if the program's path can
    // be found.
    if (folder.empty()) {
        std::string program;
        if (PlatformGetProgramPath(program))
            folder = QFileInfo(QString::fromStdString(program)).absolutePath().toStdString() + "/pages";
    }
    // canonicalFilePath resolves links and ".." but is empty for a folder that does not exist; the
    // cleaned path is taken then.
    const QString canonical = QFileInfo(QString::fromStdString(folder)).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(QString::fromStdString(folder)) : canonical;
}

bool IsAllowedHost(const QUrl& url, const std::vector<std::string>& hosts)
{
    const QString host = url.host().toLower();
    // An address without a port counts with its scheme's usual one, so an https address matches an
    // entry that names port 443.
    const int iPort = url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
    for (const std::string& entry : hosts) {
        const QString named = QString::fromStdString(entry).toLower();
        const int iColon = named.lastIndexOf(QLatin1Char(':'));
        bool bPort = false;
        // The part after the last colon counts as a port only if it is a number. An entry with a
        // port matches that port alone, and one without matches the host on any port.
        const int iNamedPort = iColon > 0 ? named.mid(iColon + 1).toInt(&bPort) : 0;
        if (bPort ? named.left(iColon) == host && iNamedPort == iPort : named == host)
            return true;
    }
    return false;
}

bool IsUnderFolder(const QUrl& url, const QString& folder)
{
    // Resolving the path first means that ".." or a link leading out of the folder is judged by
    // where it ends. A file that does not exist gives an empty path and is refused.
    const QString path = QFileInfo(url.toLocalFile()).canonicalFilePath();
    // The added '/' keeps /srv/pages-old from passing for /srv/pages. The test for an empty folder
    // is needed because '/' alone begins every absolute path.
    return !path.isEmpty() && !folder.isEmpty() && path.startsWith(folder + QLatin1Char('/'));
}

// Trusted content only: Qt's resources, the page folder, the named hosts.
class CBrowserRequestGate final : public QWebEngineUrlRequestInterceptor {
public:
    explicit CBrowserRequestGate(QObject* pParent) : QWebEngineUrlRequestInterceptor(pParent) {}
    void interceptRequest(QWebEngineUrlRequestInfo& info) override
    {
        const QUrl url = info.requestUrl();
        const QString scheme = url.scheme();
        SBrowserEngine& engine = BrowserEngine();
        // Held for the whole decision, which reads the folder and the hosts and may add to
        // refusedLogged.
        std::lock_guard<std::mutex> lock(engine.settingsLock);
        if (scheme == QLatin1String("qrc") || scheme == QLatin1String("data") || scheme == QLatin1String("about"))
            return;
        if (scheme == QLatin1String("file") && IsUnderFolder(url, engine.pageFolder))
            return;
        if ((scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
            IsAllowedHost(url, engine.settings.allowedHosts))
            return;
        info.block(true);
        const QString where = scheme + QLatin1String("://") + url.authority();
        if (engine.refusedLogged.insert(where).second)
            UiLog(kBrowserLogWarning, L"The browser refused a request to " + ToWide(where) +
                                          L": pages load only from the page folder and the hosts named for them");
    }
};

QString ChannelLibrarySource()
{
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

// The profile keeps nothing on disk. It goes before Qt's application does,
// after every page (the backend deletes the windows' widgets first).
void DeleteBrowserProfile()
{
    SBrowserEngine& engine = BrowserEngine();
    delete engine.pProfile;
    engine.pProfile = nullptr;
}

QWebEngineProfile* BrowserProfile()
{
    SBrowserEngine& engine = BrowserEngine();
    // Made on first use and then shared, so the script and the gate are installed once for all
    // pages.
    if (engine.pProfile != nullptr)
        return engine.pProfile;
    engine.pProfile = new QWebEngineProfile();
    // The profile does not own its interceptor: as a child it goes with it.
    engine.pProfile->setUrlRequestInterceptor(new CBrowserRequestGate(engine.pProfile));
    QWebEngineScript script;
    script.setName(QStringLiteral("corvane-browser-host"));
    // The library must come first, because the bootstrap uses QWebChannel as soon as it runs.
    script.setSourceCode(ChannelLibrarySource() + QString::fromUtf8(kBootstrapScript));
    // At document creation the entry points are in place before the page's own scripts run.
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    // The same world that CallScript uses; script worlds do not see each other's globals, and run
    // looks the page's functions up on window.
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    engine.pProfile->scripts()->insert(script);
    qAddPostRoutine(&DeleteBrowserProfile);
    return engine.pProfile;
}

class CBrowserPage final : public QWebEnginePage {
public:
    using NavigationFilter = std::function<bool(const QUrl& url, bool bMainFrame)>;
    CBrowserPage(QWebEngineProfile* pProfile, QObject* pParent, NavigationFilter filter)
        : QWebEnginePage(pProfile, pParent), m_filter(std::move(filter))
    {
    }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool bMainFrame) override
    {
        // False cancels the navigation; without a filter all of them pass.
        return !m_filter || m_filter(url, bMainFrame);
    }
    // Nobody answers a page's boxes: a modal one would run a loop of its
    // own in the middle of a script call.
    void javaScriptAlert(const QUrl&, const QString&) override {}
    bool javaScriptConfirm(const QUrl&, const QString&) override { return false; }
    bool javaScriptPrompt(const QUrl&, const QString&, const QString&, QString*) override { return false; }

private:
    NavigationFilter m_filter;
};

// A call goes from Sent to its end directly or by way of Awaiting. Succeeded and Failed are final:
// later answers and reports leave them alone.
enum class EScriptCallState {
    Sent,
    Awaiting,  // the function's promise is awaited
    Succeeded,
    Failed,
};

class CWebEngineBrowserHost final : public IBrowserHost {
public:
    CWebEngineBrowserHost()
    {
        m_window.SetHandlers([this](int32_t width, int32_t height) { Resized(width, height); }, [this] { DropPage(); });
    }
    // The flag goes false first, so that a WaitInsideQt further up the stack, once woken, leaves
    // without touching the members of a destroyed host.
    ~CWebEngineBrowserHost() override
    {
        *m_pAlive = false;
        WakeWaits();
        Destroy();
    }

    void SetEvents(IBrowserHostEvents* pEvents) override { m_pEvents = pEvents; }
    bool Create(HWND hWndParent, const RECT& rect, UINT nControlId) override;
    HWND Window() const override { return m_window.Handle(); }
    void NavigateBlank() override;
    bool Clear() override;
    void Write(const std::wstring& html) override;
    void Move(const RECT& rect) override { m_window.Move(rect); }
    void Stop() override
    {
        if (m_pPage)
            m_pPage->triggerAction(QWebEnginePage::Stop);
    }
    void Destroy() override
    {
        DropPage();
        m_window.Destroy();
    }
    bool InvokeScript(const std::wstring& name, const std::vector<const wchar_t*>& texts) override;
    bool InvokeScriptWithObject(const std::wstring& name, const std::shared_ptr<CDispatchObject>& pObject) override;
    // Agrees with Connect, which tells one OnDownloadBegin at the start of a load and one
    // OnDownloadComplete at its end.
    int DownloadsPerLoad() const override { return 1; }

    void Reported(int iCall, bool bOk);

private:
    void DropPage();
    void Resized(int32_t width, int32_t height);
    // Runs Qt's events alone (no layer message, no person's input) until
    // done or the time is up; false when the host went meanwhile.
    bool WaitInsideQt(const std::function<bool()>& done, int iTimeoutMs);
    void WakeWaits();
    bool LoadBlank(bool bWait);
    // The bootstrap's entry with the call's number and then the arguments.
    bool CallScript(const std::wstring& name, const char* szEntry, const std::string& arguments);
    // During a wait, events wait too, and go in order once it ends, from
    // the layer's queue.
    void Deliver(std::function<void(IBrowserHostEvents&)> event);
    void DeliverDownloadComplete();
    void Connect();
    SWebEngineBrowserSettings Settings() const
    {
        SBrowserEngine& engine = BrowserEngine();
        std::lock_guard<std::mutex> lock(engine.settingsLock);
        return engine.settings;
    }

    CBrowserHostWindow m_window;
    IBrowserHostEvents* m_pEvents = nullptr;
    // These three are owned through Qt's parent chain and turn null by themselves if Qt deletes
    // the objects first.
    QPointer<QWebEngineView> m_pView;
    QPointer<CBrowserPage> m_pPage;
    QPointer<CBrowserChannelObject> m_pChannelObject;
    // LoadBlank sets it and Write clears it.
    bool m_bQuietLoad = false;  // the host's own empty documents are not told
    // Write and CallScript do nothing without a document. LoadBlank and DropPage clear the flag,
    // and loadFinished sets it.
    bool m_bHasDocument = false;
    std::wstring m_loadUrl;  // of the load in progress
    // Quiet loads count too; LoadBlank waits for this number to change.
    uint64_t m_nLoadsFinished = 0;
    // Not reset with the page, so a late report from an old page cannot meet a newer call's
    // number.
    int m_iLastCall = 0;
    // CallScript adds and removes its own entry. If the entry is gone while the call waits, the
    // page was dropped.
    std::map<int, EScriptCallState> m_calls;
    // The loops now running, several if one wait starts inside another. While there are any,
    // Deliver holds events back.
    std::vector<QEventLoop*> m_waits;
    std::vector<std::function<void(IBrowserHostEvents&)>> m_heldEvents;
    // Waits and callbacks keep a strong or weak copy, so they can tell that the host is gone
    // without reading it.
    std::shared_ptr<bool> m_pAlive = std::make_shared<bool>(true);
};

QVariant ToQVariant(const VARIANT& value)
{
    switch (value.vt) {
    case VT_I4: return QVariant(static_cast<int>(value.lVal));
    case VT_R8: return QVariant(value.dblVal);
    case VT_BOOL: return QVariant(value.boolVal != VARIANT_FALSE);
    case VT_BSTR: return QVariant(ToQString(value.bstrVal));
    default: return QVariant();  // empty, or an object the page cannot hold
    }
}

bool ToVariant(const QVariant& value, VARIANT& out)
{
    // The script's null and undefined become an empty VARIANT, which counts as converted.
    if (value.isNull() || !value.isValid()) {
        out = VARIANT();
        return true;
    }
    switch (value.typeId()) {
    case QMetaType::Bool: out = MakeVariant(value.toBool()); return true;
    case QMetaType::QString: out = MakeVariant(ToWide(value.toString())); return true;
    // JavaScript has one kind of number, so integers become doubles as well, and a method gets the
    // same form for 3 as for 3.5.
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Double: out = MakeVariant(value.toDouble()); return true;
    // Other types, such as lists and maps, are refused, and invoke then refuses the whole call.
    default: return false;
    }
}

// Null on a thread whose backend is not the Qt one; Create and CreateWebEngineBrowserHost fail
// then.
CQtBackend* DesktopBackend()
{
    return dynamic_cast<CQtBackend*>(&UiBackendForThisThread());
}

// Builds window, view, page and channel, then waits for a first empty document, so that after true
// Write and the script calls find one. A failure on the way takes down what was already made.
bool CWebEngineBrowserHost::Create(HWND hWndParent, const RECT& rect, UINT nControlId)
{
    Destroy();
    CQtBackend* pBackend = DesktopBackend();
    if (pBackend == nullptr || !m_window.Create(hWndParent, rect, nControlId))
        return false;
    QWidget* pHolder = pBackend->WidgetOf(m_window.Handle());
    if (pHolder == nullptr) {
        m_window.Destroy();
        return false;
    }
    // The holder owns the view, the view the page, the page the channel and the channel its
    // object, so deleting the view takes the rest with it.
    m_pView = new QWebEngineView(pHolder);
    const std::weak_ptr<bool> pAlive = m_pAlive;
    m_pPage = new CBrowserPage(BrowserProfile(), m_pView, [this, pAlive](const QUrl& url, bool bMainFrame) {
        const std::shared_ptr<bool> pStillAlive = pAlive.lock();
        // A written page comes as a data address: the host's own, as are
        // its empty documents.
        if (!pStillAlive || !*pStillAlive || !bMainFrame || m_bQuietLoad || url.scheme() == QLatin1String("data"))
            return true;
        // loadStarted brings no address of its own, so its handler takes the one remembered here.
        m_loadUrl = ToWide(url.toString());
        // Asked while a script call waits too: the answer cannot wait.
        return m_pEvents == nullptr || !m_pEvents->OnBeforeNavigate(m_loadUrl);
    });
    m_pView->setPage(m_pPage);
    // Written pages are local files to the engine, which would refuse them
    // every remote address; the request gate decides instead.
    m_pPage->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
    auto* pChannel = new QWebChannel(m_pPage);
    m_pChannelObject = new CBrowserChannelObject([this](int iCall, bool bOk) { Reported(iCall, bOk); }, pChannel);
    // The bootstrap reads channel.objects.appservices, so the two names must agree.
    pChannel->registerObject(QStringLiteral("appservices"), m_pChannelObject);
    m_pPage->setWebChannel(pChannel);
    // Must come before LoadBlank, whose wait ends through the loadFinished handler connected here.
    Connect();
    RECT client;
    GetClientRect(m_window.Handle(), &client);
    Resized(client.right - client.left, client.bottom - client.top);
    m_pView->show();
    if (!LoadBlank(true)) {
        UiLog(kBrowserLogWarning, L"The browser gave no empty document in time: the page is not shown");
        Destroy();
        return false;
    }
    return true;
}

void CWebEngineBrowserHost::Connect()
{
    QObject::connect(m_pPage, &QWebEnginePage::loadStarted, [this] {
        if (m_bQuietLoad)
            return;
        // The page's address is not the new one yet.
        const std::wstring url = m_loadUrl;
        Deliver([](IBrowserHostEvents& events) { events.OnDownloadBegin(); });
        // The address is captured by value, since a held event may run after m_loadUrl has
        // changed.
        Deliver([url](IBrowserHostEvents& events) { events.OnNavigateComplete(url, true); });
    });
    QObject::connect(m_pPage, &QWebEnginePage::loadProgress, [this](int progress) {
        if (!m_bQuietLoad)
            Deliver([progress](IBrowserHostEvents& events) { events.OnProgressChange(progress, 100); });
    });
    QObject::connect(m_pPage, &QWebEnginePage::loadFinished, [this](bool) {
        // The document flag and the count are set before WakeWaits, because the woken loops test
        // the count. Failed loads count too, so a wait does not hang on them until its timeout.
        m_bHasDocument = true;
        ++m_nLoadsFinished;
        WakeWaits();
        if (m_bQuietLoad)
            return;
        const std::wstring url = m_pPage ? ToWide(m_pPage->url().toString()) : std::wstring();
        Deliver([url](IBrowserHostEvents& events) { events.OnDocumentComplete(url); });
        // Comes after OnDocumentComplete, whose handler may already have dropped the page.
        DeliverDownloadComplete();
    });
    QObject::connect(m_pPage, &QWebEnginePage::titleChanged, [this](const QString& title) {
        if (!m_bQuietLoad)
            Deliver([text = ToWide(title)](IBrowserHostEvents& events) { events.OnTitleChange(text); });
    });
    QObject::connect(m_pPage, &QWebEnginePage::linkHovered, [this](const QString& link) {
        Deliver([text = ToWide(link)](IBrowserHostEvents& events) { events.OnStatusTextChange(text); });
    });
}

void CWebEngineBrowserHost::Deliver(std::function<void(IBrowserHostEvents&)> event)
{
    if (!m_waits.empty()) {
        m_heldEvents.push_back(std::move(event));
        return;
    }
    if (m_pEvents != nullptr)
        event(*m_pEvents);
}

void CWebEngineBrowserHost::DeliverDownloadComplete()
{
    if (!m_waits.empty()) {
        m_heldEvents.push_back([](IBrowserHostEvents& events) { events.OnDownloadComplete(); });
        return;
    }
    // Posted instead of called, so the event arrives after this signal has been dealt with.
    // m_pEvents is tested when the event runs, as it may have changed by then.
    m_window.Post([this] {
        if (m_pEvents != nullptr)
            m_pEvents->OnDownloadComplete();
    });
}

// Takes the page away and ends everything that depends on it. It may run twice, for example from
// Destroy and again from the window's handler, so each pointer is tested.
void CWebEngineBrowserHost::DropPage()
{
    WakeWaits();
    m_heldEvents.clear();
    // A CallScript that is still waiting finds its entry gone, takes that as the end and returns
    // false.
    m_calls.clear();
    m_bHasDocument = false;
    if (m_pChannelObject)
        m_pChannelObject->Forget();
    // The signal handlers hold a plain pointer to the host, and the page lives on until
    // deleteLater takes effect.
    if (m_pPage)
        QObject::disconnect(m_pPage, nullptr, nullptr, nullptr);
    // The page may be inside one of its own signals or channel calls now.
    if (m_pView)
        m_pView->deleteLater();
    // Cleared at once although the view still exists, so later calls see that there is no page.
    m_pView = nullptr;
    m_pPage = nullptr;
    m_pChannelObject = nullptr;
}

void CWebEngineBrowserHost::Resized(int32_t width, int32_t height)
{
    if (m_pView)
        m_pView->setGeometry(0, 0, width, height);
}

// Wakes all the loops; each then tests its own condition and goes back to waiting if that is not
// met.
void CWebEngineBrowserHost::WakeWaits()
{
    for (QEventLoop* pLoop : m_waits)
        pLoop->quit();
}

bool CWebEngineBrowserHost::WaitInsideQt(const std::function<bool()>& done, int iTimeoutMs)
{
    // A strong copy on the stack: the host may be destroyed inside the loop, and its members
    // cannot be read after that.
    const std::shared_ptr<bool> pAlive = m_pAlive;
    CQtBackend* pBackend = DesktopBackend();
    if (pBackend != nullptr)
        pBackend->HoldLayerMessages();
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    const QDeadlineTimer deadline(iTimeoutMs);
    m_waits.push_back(&loop);
    // The alive test must stand first, because done reads the host's members. The loop is needed
    // since WakeWaits also wakes waits that are not finished.
    while (*pAlive && !done() && !deadline.hasExpired()) {
        // Each round gets only the time that is left: woken after 300 of 1000 ms, the next timer
        // runs for 700.
        timer.start(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)));
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    // Done before the alive test below, so that the hold ends even if the host went during the
    // wait.
    if (pBackend != nullptr)
        pBackend->ReleaseLayerMessages();
    // The loop's address stays in m_waits here, but that vector went with the host and must not be
    // touched.
    if (!*pAlive)
        return false;
    std::erase(m_waits, &loop);
    // Only the end of the outermost wait hands the held events over; an inner one leaves them
    // held.
    if (m_waits.empty() && !m_heldEvents.empty()) {
        m_window.Post([this, held = std::move(m_heldEvents)] {
            for (const auto& event : held)
                if (m_pEvents != nullptr)
                    event(*m_pEvents);
        });
        // A vector that was moved from has no guaranteed content, so it is emptied explicitly.
        m_heldEvents.clear();
    }
    return true;
}

bool CWebEngineBrowserHost::LoadBlank(bool bWait)
{
    if (!m_pPage)
        return false;
    m_bQuietLoad = true;
    m_bHasDocument = false;
    // Taken before setUrl, so that a load finishing from here on shows as a difference.
    const uint64_t nBefore = m_nLoadsFinished;
    m_pPage->setUrl(QUrl(QStringLiteral("about:blank")));
    if (!bWait)
        return true;
    // False from the wait may mean that the host is gone, and && then stops before m_pPage is
    // read. A timeout gives true, so the count is compared once more.
    return WaitInsideQt([&] { return !m_pPage || m_nLoadsFinished != nBefore; }, Settings().emptyDocumentTimeoutMs) &&
           m_pPage && m_nLoadsFinished != nBefore;
}

void CWebEngineBrowserHost::NavigateBlank()
{
    LoadBlank(false);
}

bool CWebEngineBrowserHost::Clear()
{
    return LoadBlank(true);
}

void CWebEngineBrowserHost::Write(const std::wstring& html)
{
    if (!m_pPage || !m_bHasDocument)
        return;
    // From here on the load is the page's own, and its events are told again.
    m_bQuietLoad = false;
    const QString folder = CanonicalPageFolder(Settings().pageFolder);
    // Found in the same way as the gate's folder, so the two agree. The closing '/' makes relative
    // links resolve inside it: with /srv/pages, a.css means /srv/pages/a.css and not /srv/a.css.
    const QUrl base = QUrl::fromLocalFile(folder + QLatin1Char('/'));
    m_loadUrl = ToWide(base.toString());
    m_pPage->setHtml(ToQString(html), base);
}

bool CWebEngineBrowserHost::InvokeScript(const std::wstring& name, const std::vector<const wchar_t*>& texts)
{
    // The arguments begin with a comma because CallScript puts the call's number before them, as
    // in call(7,"show",["a","b"]).
    return CallScript(name, "call", "," + BrowserJsonString(name) + "," + BrowserJsonTextArray(texts));
}

bool CWebEngineBrowserHost::InvokeScriptWithObject(const std::wstring& name, const std::shared_ptr<CDispatchObject>& pObject)
{
    // Set before the script runs, because the function may call the object's methods straight
    // away.
    if (m_pChannelObject)
        m_pChannelObject->SetDispatch(pObject);
    return CallScript(name, "callWithObject", "," + BrowserJsonString(name));
}

// Sends the script and waits in Qt's loop until the answer, or for a promise the channel's report,
// settles the entry in m_calls. True means that the page's function ended without an error in
// time; its return value is not passed on.
bool CWebEngineBrowserHost::CallScript(const std::wstring& name, const char* szEntry, const std::string& arguments)
{
    if (!m_pPage || !m_bHasDocument)
        return false;
    const int iCall = ++m_iLastCall;
    // Entered before the script is sent, because answers and reports find the call by its number.
    m_calls[iCall] = EScriptCallState::Sent;
    const QString script = QString::fromStdString("window.__cvnBrowserHost." + std::string(szEntry) + "(" +
                                                  std::to_string(iCall) + arguments + ")");
    const std::weak_ptr<bool> pAlive = m_pAlive;
    m_pPage->runJavaScript(script, QWebEngineScript::MainWorld, [this, pAlive, iCall](const QVariant& answer) {
        const std::shared_ptr<bool> pStillAlive = pAlive.lock();
        if (!pStillAlive || !*pStillAlive)
            return;
        const auto it = m_calls.find(iCall);
        // A report over the channel may have come first.
        if (it == m_calls.end() || it->second != EScriptCallState::Sent)
            return;
        // The bootstrap answers true, false or 'pending'. Anything else, such as the invalid value
        // after a script error, counts as failed.
        if (answer.typeId() == QMetaType::QString && answer.toString() == QLatin1String("pending"))
            it->second = EScriptCallState::Awaiting;
        else
            it->second = answer.typeId() == QMetaType::Bool && answer.toBool() ? EScriptCallState::Succeeded
                                                                              : EScriptCallState::Failed;
        WakeWaits();
    });
    const auto finished = [&] {
        const auto it = m_calls.find(iCall);
        return it == m_calls.end() || it->second == EScriptCallState::Succeeded || it->second == EScriptCallState::Failed;
    };
    const int iTimeoutMs = Settings().scriptCallTimeoutMs;
    if (!WaitInsideQt(finished, iTimeoutMs))
        return false;
    const auto it = m_calls.find(iCall);
    if (it == m_calls.end())
        return false;  // the page went meanwhile
    const EScriptCallState state = it->second;
    // Removed after a timeout too, so a report that comes later finds no entry and is ignored.
    m_calls.erase(it);
    if (state == EScriptCallState::Succeeded)
        return true;
    // Still Sent or Awaiting here means that the time ran out, the one outcome that is logged.
    if (state != EScriptCallState::Failed)
        UiLog(kBrowserLogWarning, L"The page's script function " + name + L" did not finish within " +
                                      std::to_wstring(iTimeoutMs) + L" ms");
    return false;
}

void CWebEngineBrowserHost::Reported(int iCall, bool bOk)
{
    const auto it = m_calls.find(iCall);
    if (it == m_calls.end() || it->second == EScriptCallState::Succeeded || it->second == EScriptCallState::Failed)
        return;
    // This may happen while the call is still Sent; the script's own answer then finds the state
    // changed and leaves it.
    it->second = bOk ? EScriptCallState::Succeeded : EScriptCallState::Failed;
    WakeWaits();
}

std::unique_ptr<IBrowserHost> CreateWebEngineBrowserHost()
{
    if (DesktopBackend() == nullptr)
        return nullptr;
    return std::make_unique<CWebEngineBrowserHost>();
}

} // namespace

QVariantMap CBrowserChannelObject::invoke(const QString& name, const QVariantList& args)
{
    QVariantMap answer;
    // Starts as a refusal, so every early return below already carries ok false.
    answer.insert(QStringLiteral("ok"), false);
    // Keeps the object alive through the call, even if SetDispatch replaces it meanwhile.
    const std::shared_ptr<CDispatchObject> pObject = m_pObject;
    if (!pObject)
        return answer;
    std::vector<DISPID> ids;
    if (pObject->GetIDsOfNames({ToWide(name)}, ids) != S_OK || ids.empty())
        return answer;
    DISPPARAMS params;
    // COM's order: the last argument first.
    for (auto it = args.rbegin(); it != args.rend(); ++it) {
        VARIANT value;
        if (!ToVariant(*it, value))
            return answer;
        // A call f(a, b) from the page leaves rgvarg as {b, a}.
        params.rgvarg.push_back(std::move(value));
    }
    VARIANT result;
    if (pObject->Invoke(ids[0], DISPATCH_METHOD, params, &result) != S_OK)
        return answer;
    answer.insert(QStringLiteral("ok"), true);
    // A result that ToQVariant cannot carry reaches the page as an empty value, with ok still
    // true.
    answer.insert(QStringLiteral("value"), ToQVariant(result));
    return answer;
}

void CBrowserChannelObject::report(int call, bool ok)
{
    if (m_onReport)
        m_onReport(call, ok);
}

void RegisterWebEngineBrowserHost(const SWebEngineBrowserSettings& settings)
{
    // Qt heeds this attribute only if it is set before the application object is made, and
    // WebEngine's widgets need the shared contexts. The call therefore belongs before the
    // application's creation.
    if (QCoreApplication::instance() == nullptr)
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    SBrowserEngine& engine = BrowserEngine();
    {
        // The gate may be reading these on another thread, so settings, folder and log memory
        // change together under the lock.
        std::lock_guard<std::mutex> lock(engine.settingsLock);
        engine.settings = settings;
        engine.pageFolder = CanonicalPageFolder(settings.pageFolder);
        engine.refusedLogged.clear();
    }
    UiRegisterBrowserHost(&CreateWebEngineBrowserHost);
}

#include "WebEngineBrowserHost.moc"
