// Fakes of the viewer mode's graph, source, EVR services and window host: one shared world that
// logs every call in order, lets a test fail any step, and "connects" a rendered pin to the
// renderer of its kind that is in the graph.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "plugin_viewer.h"

// Stands in for the viewer's graph, source, display, window host and files, so that its sequence
// of calls can be checked without a real window or device. The fakes are thin handles that keep a
// reference to one FakeWorld, which must outlive them. Most calls pass a name to step(), which
// logs it and picks the result, and what was received or connected is stored in the world. A
// filter or control object can therefore be dropped and fetched again without losing state.
// AddFilter puts a name into inGraph, RenderEx needs that name to connect a pin, and ConnectedTo
// then reads the connection back.
struct FakeWorld {
    std::vector<std::string> log;
    std::set<std::string> fail;          // steps to fail with E_FAIL, by log name
    // Takes precedence over fail when a name is in both. A key must match the whole log text,
    // arguments included, such as "RenderEx video" or "CreateButton 3".
    std::map<std::string, int32_t> failWith;   // steps to fail with a given HRESULT
    // The source's pins: "video", "audio".
    std::vector<std::string> sourcePins = {"video", "audio"};
    // Filters in the graph by name, and the input pins connected by RenderEx.
    std::set<std::string> inGraph;
    std::set<std::string> connected;     // "EVR", "Audio Renderer"
    // What the source received.
    int extraParamCalls = 0;
    ViewerExParam exParam = {};
    int startCalls = 0;
    // The caller's own pointer, kept for identity checks; startParam holds the values as they were
    // at the time of the call.
    ViewerParam *startParamPtr = nullptr;
    ViewerParam startParam = {};
    ViewerCallback callback = {};
    std::vector<ViewerParam> changes;
    // EVR display control.
    ViewerRect videoPosition = {-1, -1, -1, -1};
    std::vector<uint8_t> image = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t info[40] = {40};
    int imagesFreed = 0;
    const void *alphaBitmap = nullptr;
    // Host.
    ViewerLocalTime now = {2026, 12, 14, 19, 1, 2, 7};
    std::map<std::string, std::vector<uint8_t>> files;
    // Counted from 0 over the writes of all files together, so the default of -1 matches none.
    int writeToFail = -1;                // index of the write of a file that fails
    // Turns the chosen failure from a false return into a successful write of only half the bytes.
    bool shortWrite = false;
    int writes = 0;
    std::vector<std::string> debug;
    ViewerRect client = {0, 0, 320, 240};

    // Logs before it decides, so a step that is told to fail still appears in the log and its
    // attempt can be checked.
    int32_t step(const std::string &name)
    {
        log.push_back(name);
        if (failWith.count(name))
            return failWith[name];
        return fail.count(name) ? VIEWER_E_FAIL : VIEWER_S_OK;
    }
    bool logged(const std::string &name) const
    {
        for (const auto &s : log)
            if (s == name)
                return true;
        return false;
    }
    // Index of the first entry with exactly this text, or SIZE_MAX when there is none. Because of
    // that value, at("a") < at("b") also holds when "b" was never logged, so an order check needs
    // logged("b") beside it.
    size_t at(const std::string &name) const
    {
        for (size_t i = 0; i < log.size(); i++)
            if (log[i] == name)
                return i;
        return SIZE_MAX;
    }
};

// The owner is the filter's name at the time its pins were listed; kind is "video" or "audio" by
// default on the source and "in" on other filters.
class FakePin : public ViewerPin {
public:
    FakePin(FakeWorld &w, std::string kind, std::string owner, int dir) : w(w), kind(std::move(kind)), owner(std::move(owner)), dir(dir) {}
    int32_t ConnectedTo() override
    {
        // Only input pins can report a connection, looked up by the owning filter's name. An
        // output pin answers not connected even after RenderEx succeeded on it, so the result of
        // rendering has to be read at the renderer's end.
        if (dir == VIEWER_PINDIR_INPUT)
            return w.connected.count(owner) ? VIEWER_S_OK : VIEWER_VFW_E_NOT_CONNECTED;
        return VIEWER_VFW_E_NOT_CONNECTED;
    }
    int32_t QueryDirection(int *piDir) override
    {
        *piDir = dir;
        return VIEWER_S_OK;
    }
    FakeWorld &w;
    std::string kind, owner;
    int dir;
};

class FakePinEnum : public ViewerPinEnum {
public:
    // Next moves each pin out to the caller, so one enumerator yields a pin once; a second pass
    // needs a new EnumPins. At the end it returns VIEWER_S_FALSE and leaves the caller's pointer
    // alone.
    FakePinEnum(FakeWorld &w, std::vector<std::unique_ptr<FakePin>> pins) : w(w), pins(std::move(pins)) {}
    int32_t Next(std::unique_ptr<ViewerPin> *pp) override
    {
        if (next >= pins.size())
            return VIEWER_S_FALSE;
        *pp = std::move(pins[next++]);
        return VIEWER_S_OK;
    }
    FakeWorld &w;
    std::vector<std::unique_ptr<FakePin>> pins;
    size_t next = 0;
};

class FakeSourceControl : public ViewerSourceControl {
public:
    explicit FakeSourceControl(FakeWorld &w) : w(w) {}
    int32_t iStartStreamSource(ViewerParam *p, ViewerCallback *cb) override
    {
        // The arguments are recorded before the step's result is chosen, so a test can inspect
        // them after a failed start too. A null argument leaves the earlier copy in place.
        w.startCalls++;
        w.startParamPtr = p;
        if (p)
            w.startParam = *p;
        if (cb)
            w.callback = *cb;
        return w.step("iStartStreamSource");
    }
    int32_t iStopStreamSource() override { return w.step("iStopStreamSource"); }
    int32_t iStartRecording() override { return w.step("iStartRecording"); }
    int32_t iTermRecording() override { return w.step("iTermRecording"); }
    FakeWorld &w;
};

class FakeSourceExtra : public ViewerSourceExtraControl {
public:
    explicit FakeSourceExtra(FakeWorld &w) : w(w) {}
    int32_t iSetExtraParam(ViewerExParam *p) override
    {
        w.extraParamCalls++;
        if (p)
            w.exParam = *p;
        return w.step("iSetExtraParam");
    }
    int32_t iChangeParam(ViewerParam *p) override
    {
        // Changes are appended rather than overwritten, so the order and number of non-null
        // updates can be checked, failed ones included.
        if (p)
            w.changes.push_back(*p);
        return w.step("iChangeParam");
    }
    FakeWorld &w;
};

class FakeDisplay : public ViewerDisplayControl {
public:
    explicit FakeDisplay(FakeWorld &w) : w(w) {}
    int32_t SetVideoWindow(void *) override { return w.step("SetVideoWindow"); }
    // The mode is part of the step name, so making this call fail takes the number as well, for
    // example "SetAspectRatioMode 1".
    int32_t SetAspectRatioMode(uint32_t m) override { return w.step("SetAspectRatioMode " + std::to_string(m)); }
    int32_t SetVideoPosition(const ViewerRect *r) override
    {
        w.videoPosition = *r;
        return w.step("SetVideoPosition");
    }
    int32_t RepaintVideo() override { return w.step("RepaintVideo"); }
    // The buffer is allocated before the result is checked, so the caller gets one to hand to
    // FreeImage even when the step fails; info and size are then left untouched. With the default
    // image, a success reports a size of 8.
    int32_t GetCurrentImage(uint8_t info[40], uint8_t **img, uint32_t *size) override
    {
        int32_t hr = w.step("GetCurrentImage");
        *img = new uint8_t[w.image.size() + 1];
        if (VIEWER_FAILED(hr))
            return hr;
        std::memcpy(info, w.info, 40);
        std::memcpy(*img, w.image.data(), w.image.size());
        *size = (uint32_t)w.image.size();
        return hr;
    }
    void FreeImage(uint8_t *p) override
    {
        // Counts the calls, so a test can match them against the GetCurrentImage calls in the log.
        w.imagesFreed++;
        delete[] p;
    }
    FakeWorld &w;
};

class FakeMixer : public ViewerMixerBitmap {
public:
    explicit FakeMixer(FakeWorld &w) : w(w) {}
    int32_t SetAlphaBitmap(const void *p) override
    {
        // Only the address is kept, so it is good for comparing, not for reading after the
        // caller's structure is gone.
        w.alphaBitmap = p;
        return w.step("SetAlphaBitmap");
    }
    FakeWorld &w;
};

class FakeFilter : public ViewerFilter {
public:
    FakeFilter(FakeWorld &w, std::string name) : w(w), name(std::move(name)) {}
    int32_t EnumPins(std::unique_ptr<ViewerPinEnum> *pp) override
    {
        int32_t hr = w.step("EnumPins " + name);
        if (VIEWER_FAILED(hr))
            return hr;
        std::vector<std::unique_ptr<FakePin>> pins;
        // The current name decides the pins: a filter fresh from CreateFilter is called "source"
        // and would list an input pin; once AddFilter has renamed it to VIEWER_SOURCE_FILTER_NAME
        // it lists one output pin for each entry of sourcePins.
        if (name == VIEWER_SOURCE_FILTER_NAME) {
            for (const auto &k : w.sourcePins)
                pins.push_back(std::make_unique<FakePin>(w, k, name, VIEWER_PINDIR_OUTPUT));
        } else {
            pins.push_back(std::make_unique<FakePin>(w, "in", name, VIEWER_PINDIR_INPUT));
        }
        *pp = std::make_unique<FakePinEnum>(w, std::move(pins));
        return hr;
    }
    int32_t QuerySourceControl(std::unique_ptr<ViewerSourceControl> *pp) override
    {
        int32_t hr = w.step("QI control");
        if (VIEWER_SUCCEEDED(hr))
            *pp = std::make_unique<FakeSourceControl>(w);
        return hr;
    }
    int32_t QuerySourceExtraControl(std::unique_ptr<ViewerSourceExtraControl> *pp) override
    {
        int32_t hr = w.step("QI extra");
        if (VIEWER_SUCCEEDED(hr))
            *pp = std::make_unique<FakeSourceExtra>(w);
        return hr;
    }
    int32_t GetDisplayControl(std::unique_ptr<ViewerDisplayControl> *pp) override
    {
        int32_t hr = w.step("GetDisplayControl");
        if (VIEWER_SUCCEEDED(hr))
            *pp = std::make_unique<FakeDisplay>(w);
        return hr;
    }
    int32_t GetMixerBitmap(std::unique_ptr<ViewerMixerBitmap> *pp) override
    {
        int32_t hr = w.step("GetMixerBitmap");
        if (VIEWER_SUCCEEDED(hr))
            *pp = std::make_unique<FakeMixer>(w);
        return hr;
    }
    FakeWorld &w;
    std::string name;
};

class FakeGraph2 : public ViewerGraph2 {
public:
    explicit FakeGraph2(FakeWorld &w) : w(w) {}
    int32_t RenderEx(ViewerPin *pin) override
    {
        // Pins must come from FakePinEnum, since the cast is unchecked.
        auto *p = static_cast<FakePin *>(pin);
        int32_t hr = w.step("RenderEx " + p->kind);
        if (VIEWER_FAILED(hr))
            return hr;
        // Only to renderers already in the graph.
        std::string target = p->kind == "video" ? VIEWER_EVR_FILTER_NAME : VIEWER_AUDIO_RENDERER_NAME;
        // The step was already logged as successful here, so a missing renderer shows as a
        // "RenderEx" entry with VIEWER_VFW_E_CANNOT_RENDER returned. Rendering before the renderer
        // is added therefore fails, which pins down the order of calls.
        if (!w.inGraph.count(target))
            return VIEWER_VFW_E_CANNOT_RENDER;
        w.connected.insert(target);
        return hr;
    }
    int32_t FindFilterByName(const char *name, std::unique_ptr<ViewerFilter> *pp) override
    {
        int32_t hr = w.step(std::string("FindFilterByName ") + name);
        if (VIEWER_FAILED(hr))
            return hr;
        // Returns a new handle rather than the object that was added; both work alike because they
        // share the name and the world.
        if (!w.inGraph.count(name))
            return VIEWER_VFW_E_NOT_FOUND;
        *pp = std::make_unique<FakeFilter>(w, name);
        return hr;
    }
    FakeWorld &w;
};

class FakeGraph : public ViewerGraph {
public:
    explicit FakeGraph(FakeWorld &w) : w(w) {}
    ~FakeGraph() override { w.log.push_back("graph released"); }
    int32_t AddFilter(ViewerFilter *f, const char *name) override
    {
        // Replaces the factory's short name even if the step then fails, so later entries such as
        // "EnumPins" and "RemoveFilter" carry the graph name.
        static_cast<FakeFilter *>(f)->name = name;
        int32_t hr = w.step(std::string("AddFilter ") + name);
        if (VIEWER_SUCCEEDED(hr))
            w.inGraph.insert(name);
        return hr;
    }
    int32_t RemoveFilter(ViewerFilter *f) override
    {
        const std::string name = static_cast<FakeFilter *>(f)->name;
        int32_t hr = w.step("RemoveFilter " + name);
        // Only membership is undone; a failed removal keeps the filter findable by name.
        if (VIEWER_SUCCEEDED(hr))
            w.inGraph.erase(name);
        return hr;
    }
    int32_t QueryGraph2(std::unique_ptr<ViewerGraph2> *pp) override
    {
        int32_t hr = w.step("QI graph2");
        if (VIEWER_SUCCEEDED(hr))
            *pp = std::make_unique<FakeGraph2>(w);
        return hr;
    }
    int32_t Run() override { return w.step("Run"); }
    void DetachNotify() override { w.log.push_back("DetachNotify"); }
    FakeWorld &w;
};

class FakeFactory : public ViewerGraphFactory {
public:
    explicit FakeFactory(FakeWorld &w) : w(w) {}
    int32_t CreateGraph(void *window, uint32_t msg, std::unique_ptr<ViewerGraph> *pp) override
    {
        notifyWindow = window;
        notifyMessage = msg;
        int32_t hr = w.step("CreateGraph");
        if (VIEWER_SUCCEEDED(hr))
            *pp = std::make_unique<FakeGraph>(w);
        return hr;
    }
    int32_t CreateFilter(const ViewerGuid &clsid, std::unique_ptr<ViewerFilter> *pp) override
    {
        // An unrecognised class still yields a filter, and shows up in the log as "CreateFilter
        // unknown".
        std::string what = bViewerGuidEqual(clsid, CLSID_QuarelStreamSource)      ? "source"
                           : bViewerGuidEqual(clsid, CLSID_EnhancedVideoRenderer) ? "evr"
                           : bViewerGuidEqual(clsid, CLSID_DirectSoundRenderer)   ? "dsound"
                                                                                  : "unknown";
        int32_t hr = w.step("CreateFilter " + what);
        if (VIEWER_SUCCEEDED(hr))
            *pp = std::make_unique<FakeFilter>(w, what);
        return hr;
    }
    FakeWorld &w;
    void *notifyWindow = nullptr;
    uint32_t notifyMessage = 0;
};

class FakeButton : public ViewerButton {
public:
    FakeButton(FakeWorld &w, std::string text, ViewerRect rect, int id) : w(w), text(std::move(text)), rect(rect), id(id) {}
    // Logs the destruction with the button's id, so that teardown order can be compared with other
    // steps such as "graph released".
    ~FakeButton() override { w.log.push_back("button destroyed " + std::to_string(id)); }
    void SetText(const char *t) override { text = t; }
    void Enable(bool b) override { enabled = b; }
    FakeWorld &w;
    std::string text;
    ViewerRect rect;
    int id;
    bool enabled = true;
};

class FakeFile : public ViewerNewFile {
public:
    // Writes go straight into the vector inside the world's files map, so the contents stay
    // readable after the file object is closed. A std::map keeps references to its elements valid
    // when others are inserted.
    FakeFile(FakeWorld &w, std::vector<uint8_t> &bytes, std::string name) : w(w), bytes(bytes), name(std::move(name)) {}
    ~FakeFile() override { w.log.push_back("file closed"); }
    bool Write(const void *p, uint32_t n, uint32_t *written) override
    {
        int index = w.writes++;
        *written = 0;
        // With writeToFail = 1 the second write is hit. It either returns false with 0 written,
        // or, with shortWrite, stores half and returns true: for n = 5, 2 bytes are stored and
        // reported.
        if (index == w.writeToFail) {
            if (!w.shortWrite)
                return false;
            n /= 2;
        }
        bytes.insert(bytes.end(), (const uint8_t *)p, (const uint8_t *)p + n);
        *written = n;
        return true;
    }
    FakeWorld &w;
    std::vector<uint8_t> &bytes;
    std::string name;
};

class FakeHost : public ViewerHost {
public:
    explicit FakeHost(FakeWorld &w) : w(w) {}
    bool GetClientRect(void *, ViewerRect *r) override
    {
        *r = w.client;
        return true;
    }
    void Invalidate(void *, const ViewerRect &r) override
    {
        invalidated = r;
        w.log.push_back("Invalidate");
    }
    std::unique_ptr<ViewerButton> CreateButton(const char *text, const ViewerRect &r, void *parent, int id) override
    {
        buttonParent = parent;
        if (VIEWER_FAILED(w.step("CreateButton " + std::to_string(id))))
            return nullptr;
        auto b = std::make_unique<FakeButton>(w, text, r, id);
        // A plain pointer for the test to look at; the caller owns the button. The entry stays
        // after the button is destroyed and must not be followed then.
        buttons[id] = b.get();
        return b;
    }
    std::unique_ptr<ViewerNewFile> CreateNewFile(const char *name) override
    {
        // Refuses a name that already exists, so a test can seed files to force a collision. The
        // entry is made only past this check, so a failed creation leaves no empty file behind.
        if (VIEWER_FAILED(w.step("CreateNewFile")) || w.files.count(name))
            return nullptr;
        return std::make_unique<FakeFile>(w, w.files[name], name);
    }
    void GetLocalTime(ViewerLocalTime *t) override { *t = w.now; }
    void Debug(const char *text) override { w.debug.push_back(text); }
    FakeWorld &w;
    ViewerRect invalidated = {-1, -1, -1, -1};
    std::map<int, FakeButton *> buttons;
    void *buttonParent = nullptr;
};

class FakeCanvas : public ViewerCanvas {
public:
    // Keeps the fills in drawing order, apart from the world's log, since a canvas has no
    // FakeWorld.
    void Fill(const ViewerRect &r, int brush) override { fills.push_back({r, brush}); }
    struct FillCall {
        ViewerRect rect;
        int brush;
    };
    std::vector<FillCall> fills;
};
