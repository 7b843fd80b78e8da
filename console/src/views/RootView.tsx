import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import {
  consoleBackend,
  invoke,
  mockOfflineSwitch,
  onImageProgress,
  takeDiagnostics,
  terminalUrl,
  useMockBackend,
  viewerUrl,
} from "../backend";
import type {
  AuditEvent,
  Diagnostics,
  Image,
  ImageProgressEvent,
  ImageStatus,
  JobSnapshot,
  PendingRequest,
  RedTeamStatus,
  RuntimeEntry,
  RuntimeFactsReply,
  Silo,
} from "../backend";
import { createActions, currentTarget, messageOf, type ActionSetters, type ActionState } from "./actions";
import { settleCreateJobs, type CreateJob, type CreateOutcome } from "./createJobs";
import { AgentImagesPanel } from "./AgentImagesPanel";
import { Banners, IntegrityBanner } from "./Banners";
import { derive, followsRemoteJobs, POLL_INTERVAL_MS, RED_TEAM_INTERVAL_MS, type RuntimeChoice } from "./derived";
import { DestroySiloDialog } from "./DestroySiloDialog";
import { FirstRunChoice } from "./FirstRunChoice";
import { Footer } from "./Footer";
import { Header, statusPill } from "./Header";
import { NewSiloDialog } from "./NewSiloDialog";
import { PairingDialog } from "./PairingDialog";
import { RemoveRuntimeDialog } from "./RemoveRuntimeDialog";
import {
  localRuntimeOption,
  readRuntimeChoice,
  remoteConnectionState,
  remoteRuntimeOption,
  writeRuntimeChoice,
  type ConnectionState,
  type PairTestResults,
} from "./runtimeChoice";
import { RuntimeSection } from "./RuntimeSection";
import { SiloDetail } from "./SiloDetail";
import { SiloList, SiloListLoading, SiloListStale, SiloListUnread, SiloStats } from "./SiloList";

export { POLL_INTERVAL_MS, RED_TEAM_INTERVAL_MS };

/**
 * Runs `tick` at once when `enabled` turns true and then every `intervalMs`,
 * until `enabled` turns false. `alive()` tells a late answer whether the timer
 * that asked for it still runs.
 */
function usePolling(enabled: boolean, intervalMs: number, tick: (alive: () => boolean) => void): void {
  const latest = useRef(tick);
  latest.current = tick;
  useEffect(() => {
    if (!enabled) return;
    let running = true;
    const alive = () => running;
    latest.current(alive);
    const timer = setInterval(() => latest.current(alive), intervalMs);
    return () => {
      running = false;
      clearInterval(timer);
    };
  }, [enabled, intervalMs]);
}

type LabelMap = Record<string, string>;

function withLabel<T>(map: Record<string, T>, key: string, value: T | null): Record<string, T> {
  const next = { ...map };
  if (value === null) delete next[key];
  else next[key] = value;
  return next;
}

export function RootView() {
  const backend = consoleBackend;
  const [mock] = useState(() => useMockBackend());

  const [silos, setSilos] = useState<Silo[]>([]);
  const [images, setImages] = useState<Image[]>([]);
  const [pending, setPending] = useState<PendingRequest[]>([]);
  const [audit, setAudit] = useState<AuditEvent[]>([]);
  const [diagnostics, setDiagnostics] = useState<Diagnostics | null>(null);
  const [facts, setFacts] = useState<RuntimeFactsReply | null>(null);
  // The job snapshots of the latest facts read kept: one of the local facts
  // timer, or while a remote runtime is the target one made for its jobs alone.
  const [jobs, setJobs] = useState<JobSnapshot[] | null>(null);
  const [dismissedJobs, setDismissedJobs] = useState<ReadonlySet<string>>(new Set());
  // How many jobs the page has queued, and how many of those a job-list read
  // that began after them has covered.
  const [jobsQueued, setJobsQueued] = useState(0);
  const [jobsCovered, setJobsCovered] = useState(0);
  const [createsWaiting, setCreatesWaiting] = useState(false);
  const [runtimes, setRuntimes] = useState<RuntimeEntry[] | null>(null);
  const [imageStatus, setImageStatus] = useState<ImageStatus[] | null>(null);
  const [imageEvents, setImageEvents] = useState<Record<string, ImageProgressEvent>>({});
  const [redTeam, setRedTeam] = useState<RedTeamStatus | null>(null);
  const [pairTests, setPairTests] = useState<PairTestResults>({});
  const [choice, setChoice] = useState<RuntimeChoice | null>(() => readRuntimeChoice());
  // When the silo list held was read, none while no list of the target is held;
  // and why the latest read of it failed, empty after one that succeeded.
  const [listReadAt, setListReadAt] = useState<Date | null>(null);
  const [listError, setListError] = useState("");
  const [refreshing, setRefreshing] = useState(false);
  const [offline, setOffline] = useState(false);
  const [errorText, setError] = useState("");
  const [notice, setNotice] = useState("");
  const [tokenMismatch, setTokenMismatch] = useState(false);
  const [tokenInput, setTokenInput] = useState("");
  const [tokenFormShown, setTokenFormShown] = useState(false);
  const [saving, setSaving] = useState(false);
  const [refetching, setRefetching] = useState(false);
  const [revealing, setRevealing] = useState(false);
  const [revealedToken, setRevealedToken] = useState("");
  const [starting, setStarting] = useState(false);
  const [switching, setSwitching] = useState(false);
  const [selectedSiloId, setSelectedSiloId] = useState<string | null>(null);
  // The silo whose detail view was shown last, for the list's focus when it comes back;
  // the list's heading once that silo was destroyed.
  const lastShown = useRef<{ silo: string } | "heading" | null>(null);
  if (selectedSiloId !== null) lastShown.current = { silo: selectedSiloId };
  const [filter, setFilter] = useState("");
  const [newSiloDialog, setNewSiloDialog] = useState<number | null>(null);
  const [destroySiloId, setDestroySiloId] = useState<string | null>(null);
  const [pairingOpen, setPairingOpen] = useState(false);
  const [pairingBusy, setPairingBusy] = useState(false);
  const [pairingError, setPairingError] = useState("");
  const [removeDialogId, setRemoveDialogId] = useState<string | null>(null);
  const [removing, setRemoving] = useState(false);
  const [removeError, setRemoveError] = useState("");
  const [pairTestingId, setPairTestingId] = useState<string | null>(null);
  const [siloBusy, setSiloBusy] = useState<LabelMap>({});
  const [requestBusy, setRequestBusy] = useState<LabelMap>({});
  const [clearBusy, setClearBusy] = useState<Record<string, boolean>>({});
  const [secretBusy, setSecretBusy] = useState<LabelMap>({});
  const [mockOfflineBox, setMockOfflineBox] = useState(false);
  const [downloadRequest, setDownloadRequest] = useState<string[] | null>(null);
  const pageHeading = useRef<HTMLHeadingElement>(null);
  const runtimeHeading = useRef<HTMLHeadingElement>(null);
  // Set when the first-run choice is made: the Runtime section that takes its place takes its focus.
  const leftFirstRun = useRef(false);

  const d = derive({ mock, diagnostics, facts, runtimes, choice, offline });
  const { activeRemote } = d;
  const activeRemoteId = activeRemote?.id ?? null;
  // The local offline banner says actions are disabled while offline; so they are.
  const actionsOffline = offline && !activeRemote;

  // Read outside rendering: by refreshData when it starts, by the actions and
  // by late answers that must know whether they still apply.
  const inFlight = useRef(false);
  // Set while the read that fills in the local facts for a remote target runs.
  const factsFilling = useRef(false);
  // Raised when the target changes: a refresh that began before keeps no silo list.
  const listGeneration = useRef(0);
  const skipPolicy = useRef(d.skipPolicyLists);
  skipPolicy.current = d.skipPolicyLists;
  const actionState = useRef<ActionState>({ runtimes, activeRemote, revealedToken, tokenInput, removeDialogId, newSiloDialog });
  actionState.current = { runtimes, activeRemote, revealedToken, tokenInput, removeDialogId, newSiloDialog };
  // Every opening of the new-silo dialog gets its own number, so that a create
  // that ends after its dialog was closed is told apart from a later opening.
  const dialogOpenings = useRef(0);
  const createJobs = useRef<Array<{ job: CreateJob; settle(outcome: CreateOutcome): void }>>([]);
  const queuedCount = useRef(0);
  // A refresh clears only an error text that a refresh set (the offline state):
  // a failed action stays shown until the next action, not until the next poll.
  const refreshOwnsError = useRef(false);

  const io = useMemo(() => {
    const showFailure = (text: string) => {
      refreshOwnsError.current = false;
      setError(text);
    };
    const dropRefreshError = () => {
      if (!refreshOwnsError.current) return;
      refreshOwnsError.current = false;
      setError("");
    };
    async function refreshData(manual = false): Promise<void> {
      if (inFlight.current) return;
      inFlight.current = true;
      if (manual) setRefreshing(true);
      const generation = listGeneration.current;
      try {
        const policy = !skipPolicy.current;
        const [s, i, p, a] = await Promise.allSettled([
          backend.listSilos(),
          backend.listImages(),
          policy ? backend.listNetworkRequests() : Promise.resolve([]),
          policy ? backend.listNetworkAudit() : Promise.resolve([]),
        ]);
        // Every list that loaded is kept: a refused or missing operator token
        // fails only the policy lists, never the silos and images.
        if (generation === listGeneration.current) {
          if (s.status === "fulfilled") {
            setSilos(s.value);
            setListReadAt(new Date());
            setListError("");
          } else {
            setListError(messageOf(s.reason));
          }
        }
        if (i.status === "fulfilled") setImages(i.value);
        if (p.status === "fulfilled" && a.status === "fulfilled" && s.status === "fulfilled" && i.status === "fulfilled") {
          setPending(p.value);
          setAudit(a.value);
          setOffline(false);
          dropRefreshError();
          setTokenMismatch(false);
          return;
        }
        const failed = [s, i, p, a].find((r): r is PromiseRejectedResult => r.status === "rejected")!;
        const message = messageOf(failed.reason);
        if (message.includes("operator-token-mismatch")) {
          setTokenMismatch(true);
          setPending([]);
          setAudit([]);
          setOffline(false);
          dropRefreshError();
        } else if (message.includes("operator-token-missing")) {
          setTokenMismatch(false);
          setPending([]);
          setAudit([]);
          setOffline(false);
          dropRefreshError();
        } else {
          setTokenMismatch(false);
          setOffline(true);
          setError(message);
          refreshOwnsError.current = true;
        }
      } finally {
        setRefreshing(false);
        inFlight.current = false;
      }
    }
    const readImageStatus = () =>
      backend.siloImagesStatus().then(setImageStatus, () => setImageStatus(null));
    const readRedTeamStatus = () => backend.redTeamStatus().then(setRedTeam, () => setRedTeam(null));
    const readRuntimeList = () => backend.listRuntimes().then(setRuntimes, () => undefined);
    // Every facts answer that is kept also tells how the followed create jobs ended.
    const takeJobs = (answer: RuntimeFactsReply) => {
      setJobs(answer.jobs ?? null);
      const { waiting, ended } = settleCreateJobs(
        createJobs.current.map((w) => w.job),
        answer.jobs,
      );
      if (ended.length === 0) return;
      const still = new Set(waiting);
      const done = createJobs.current.filter((w) => !still.has(w.job));
      createJobs.current = createJobs.current.filter((w) => still.has(w.job));
      setCreatesWaiting(createJobs.current.length > 0);
      for (const outcome of ended) done.find((w) => w.job === outcome.job)?.settle(outcome);
    };
    const takeFacts = (answer: RuntimeFactsReply) => {
      setFacts(answer);
      takeJobs(answer);
    };
    const rereadRuntimeFacts = () => backend.runtimeFacts().then(takeFacts, () => undefined);
    /**
     * One facts read of a timer. While a remote runtime is the target only its
     * job snapshots are kept: the rest describes the local runtime, whose
     * values stay as last read for it.
     */
    const readFacts = (alive: () => boolean, local: boolean) => {
      const queued = queuedCount.current;
      backend.runtimeFacts().then(
        (answer) => {
          if (!alive()) return;
          if (local) takeFacts(answer);
          else takeJobs(answer);
          setJobsCovered((n) => Math.max(n, queued));
        },
        () => undefined,
      );
    };

    const set: ActionSetters = {
      setNotice,
      setError: showFailure,
      setSiloBusy: (id, label) => setSiloBusy((m) => withLabel(m, id, label)),
      setRequestBusy: (id, label) => setRequestBusy((m) => withLabel(m, id, label)),
      setClearBusy: (id, on) => setClearBusy((m) => withLabel(m, id, on ? true : null)),
      setSecretBusy: (name, label) => setSecretBusy((m) => withLabel(m, name, label)),
      setSelectedSiloId,
      forgetShownSilo: (id) => {
        const shown = lastShown.current;
        if (shown !== null && shown !== "heading" && shown.silo === id) lastShown.current = "heading";
      },
      forgetSiloList: () => {
        listGeneration.current += 1;
        setSilos([]);
        setListReadAt(null);
        setListError("");
      },
      selectSiloIfNone: (id) => setSelectedSiloId((current) => current ?? id),
      setNewSiloDialog,
      setDestroySiloId,
      setPairingOpen,
      setPairingBusy,
      setPairingError,
      setRemoveDialogId,
      setRemoving,
      setRemoveError,
      setPairTestingId,
      setPairTestResult: (id, ok) => setPairTests((m) => ({ ...m, [id]: ok })),
      clearPairTestResults: () => setPairTests({}),
      setStarting,
      setSwitching,
      setSaving,
      setRefetching,
      setRevealing,
      setRevealedToken,
      setTokenInput,
      setTokenFormShown,
      setTokenMismatch,
      setMockOfflineBox,
      setDownloadRequest,
    };
    const actions = createActions({
      backend,
      mock,
      state: () => actionState.current,
      set,
      refreshData: () => refreshData(false),
      readRuntimeList,
      readImageStatus,
      readRedTeamStatus,
      rereadRuntimeFacts,
      followCreateJob: (job) =>
        new Promise<CreateOutcome>((settle) => {
          createJobs.current = [...createJobs.current, { job, settle }];
          setCreatesWaiting(true);
        }),
      followJobs: () => setJobsQueued(++queuedCount.current),
      invokeHost: (cmd, args) => invoke(cmd, args),
      openWindow: (url) => {
        window.open(url, "_blank", "noopener");
      },
      writeClipboard: async (text) => {
        if (!navigator.clipboard) throw new Error("clipboard unavailable");
        await navigator.clipboard.writeText(text);
      },
      setMockOffline: (on) => {
        mockOfflineSwitch.offline = on;
      },
      viewerUrl,
      terminalUrl,
    });
    return { refreshData, readImageStatus, readRedTeamStatus, readRuntimeList, readFacts, rereadRuntimeFacts, actions };
  }, []);
  const { actions } = io;

  // At mount: the diagnostics once (sent before the first render by the page's start), and image
  // progress for the life of the page.
  useLayoutEffect(() => {
    takeDiagnostics(backend).then(setDiagnostics, () => setDiagnostics(null));
    let gone = false;
    let unsubscribe: (() => unknown) | null = null;
    const stop = (fn: () => unknown) => {
      try {
        void Promise.resolve(fn()).catch(() => undefined);
      } catch {
        // nothing to undo
      }
    };
    onImageProgress((event: ImageProgressEvent) => {
      if (gone) return;
      setImageEvents((m) => ({ ...m, [event.name]: event }));
      if (event.done) {
        void io.readImageStatus();
        void io.readRedTeamStatus();
      }
    }).then(
      (fn) => {
        if (gone) stop(fn);
        else unsubscribe = fn;
      },
      () => undefined,
    );
    return () => {
      gone = true;
      if (unsubscribe) stop(unsubscribe);
    };
  }, []);

  const choiceStored = choice !== null;
  usePolling(d.windowsFlow && choiceStored && !d.remoteActive, POLL_INTERVAL_MS, (alive) => io.readFacts(alive, true));
  // The local facts once while a remote runtime is the target and none are held,
  // as at a start on a remote target: the timer above then stops before its first
  // answer arrives (or never starts), and the Local box would read "Checking…"
  // for good.
  const factsHeld = facts !== null;
  useEffect(() => {
    if (!d.windowsFlow || !choiceStored || !d.remoteActive || factsHeld || factsFilling.current) return;
    factsFilling.current = true;
    void io.rereadRuntimeFacts().finally(() => {
      factsFilling.current = false;
    });
  }, [d.windowsFlow, choiceStored, d.remoteActive, factsHeld]);
  usePolling(followsRemoteJobs(d, choiceStored, jobs, createsWaiting || jobsQueued > jobsCovered), POLL_INTERVAL_MS, (alive) =>
    io.readFacts(alive, false),
  );
  usePolling(d.dataEnabled, POLL_INTERVAL_MS, () => void io.refreshData());
  usePolling(d.dataEnabled && !d.remoteActive, POLL_INTERVAL_MS, () => void io.readImageStatus());
  usePolling(d.dataEnabled && !d.remoteActive, RED_TEAM_INTERVAL_MS, () => void io.readRedTeamStatus());
  usePolling(choiceStored, POLL_INTERVAL_MS, () => void io.readRuntimeList());

  // One automatic pair test each time another runtime becomes the active one.
  useEffect(() => {
    if (activeRemoteId === null) return;
    const id = activeRemoteId;
    let current = true;
    const store = (ok: boolean) => {
      if (current) setPairTests((m) => ({ ...m, [id]: ok }));
    };
    backend.pairTest(id).then(
      (answer) => store(answer.ok === true),
      () => store(false),
    );
    return () => {
      current = false;
    };
  }, [activeRemoteId]);

  // The "remote" first-run choice: pair when nothing is paired, else select the
  // first paired runtime. It fires when the choice or the set of paired
  // runtimes changes, not on every read, so that the operator can close the
  // dialog or select the local runtime without being overruled at the next poll.
  const pairedKey = runtimes === null ? null : runtimes.map((r) => r.id).join("\n");
  useEffect(() => {
    if (choice !== "remote" || runtimes === null || activeRemote) return;
    if (runtimes.length === 0) actions.openPairing();
    else void actions.selectRuntime(`remote:${runtimes[0].id}`);
  }, [choice, pairedKey]);

  const storeRuntimeChoice = (value: RuntimeChoice) => {
    setChoice(value);
    writeRuntimeChoice(value);
  };

  const remoteState: ConnectionState = activeRemote
    ? remoteConnectionState(activeRemote, pairTests, offline)
    : "connecting";
  const selectedSilo = selectedSiloId === null ? null : (silos.find((s) => s.id === selectedSiloId) ?? null);
  const imageOf = (silo: Silo) => images.find((img) => img.id === silo.image_id) ?? null;
  const ofSilo = <T extends { request: { workspace_id: string } }>(list: T[], id: string) =>
    list.filter((item) => item.request?.workspace_id === id);
  const removeEntry = removeDialogId === null ? null : (runtimes?.find((r) => r.id === removeDialogId) ?? null);

  return (
    <main>
      <IntegrityBanner installationStatus={diagnostics?.installationStatus} />
      <Header
        choiceStored={choiceStored}
        pill={statusPill(d, activeRemote, remoteState, switching, offline, errorText)}
        showReveal={d.windowsFlow && facts?.tokenConfigured === true}
        revealing={revealing}
        refreshing={refreshing}
        offline={actionsOffline}
        onReveal={() => void actions.revealToken()}
        onRefresh={() => void io.refreshData(true)}
        onNewSilo={() => setNewSiloDialog(++dialogOpenings.current)}
        headingRef={pageHeading}
      />
      <Banners
        choiceStored={choiceStored}
        jobs={jobs}
        jobTarget={{ current: currentTarget(activeRemote), runtimes }}
        dismissedJobs={dismissedJobs}
        onDismissJob={(id) => setDismissedJobs((ids) => new Set([...ids, id]))}
        offline={offline}
        errorText={errorText}
        notice={notice}
        activeRemote={activeRemote}
        runtimeOffline={d.runtimeOffline}
        setupState={d.setupState}
        distro={d.distro}
        tokenNeeded={d.tokenNeeded}
        tokenMismatch={tokenMismatch}
        revealedToken={revealedToken}
        starting={starting}
        refetching={refetching}
        saving={saving}
        tokenFormShown={tokenFormShown}
        tokenInput={tokenInput}
        onStartRuntime={() => void actions.startRuntime()}
        onRefetch={() => void actions.refetchToken()}
        onShowTokenForm={() => setTokenFormShown(true)}
        onTokenInput={setTokenInput}
        onSaveToken={() => void actions.saveToken()}
        onCopyToken={() => void actions.copyToken()}
        onHideToken={actions.hideToken}
        onDismissError={() => setError("")}
        onDismissNotice={() => setNotice("")}
        heading={pageHeading}
      />
      {choice === null ? (
        <FirstRunChoice
          onSelect={(value) => {
            leftFirstRun.current = true;
            storeRuntimeChoice(value);
          }}
        />
      ) : (
        <>
          <RuntimeSection
            local={localRuntimeOption(d, facts !== null, offline, starting)}
            remote={remoteRuntimeOption(activeRemote, remoteState, switching, runtimes)}
            runtimes={runtimes}
            activeRemoteId={activeRemoteId}
            statuses={activeRemote ? { [activeRemote.id]: remoteState } : {}}
            selecting={switching}
            pairTestingId={pairTestingId}
            onSelectLocal={() => void actions.selectRuntime("local")}
            onStartLocal={() => void actions.startRuntime()}
            onSelectRemote={() => void actions.selectRemoteOption()}
            onTest={(id) => void actions.testPairing(id)}
            onRemove={actions.askRemove}
            heading={runtimeHeading}
            focusOnArrival={leftFirstRun.current}
          />
          {d.dataEnabled ? (
            <>
              <SiloStats silos={silos} pendingCount={pending.length} loaded={listReadAt !== null} />
              {listReadAt !== null && listError !== "" ? <SiloListStale error={listError} readAt={listReadAt} /> : null}
              {listReadAt === null ? (
                listError !== "" ? (
                  <SiloListUnread error={listError} />
                ) : d.runtimeOffline ? (
                  <SiloListUnread error={null} />
                ) : (
                  <SiloListLoading />
                )
              ) : selectedSilo ? (
                <SiloDetail
                  silo={selectedSilo}
                  image={imageOf(selectedSilo)}
                  busy={siloBusy[selectedSilo.id] ?? ""}
                  pending={ofSilo(pending, selectedSilo.id)}
                  audit={ofSilo(audit, selectedSilo.id)}
                  requestBusy={requestBusy}
                  secretBusy={secretBusy}
                  clearBusy={clearBusy[selectedSilo.id] === true}
                  onBack={() => setSelectedSiloId(null)}
                  onAction={(action) => void actions.runSiloAction(selectedSilo.id, action)}
                  onViewer={() => void actions.openViewer(selectedSilo)}
                  onTerminal={() => void actions.openTerminal(selectedSilo)}
                  onAskDestroy={() => setDestroySiloId(selectedSilo.id)}
                  onDecide={(requestId, decision) => void actions.decidePendingRequest(requestId, decision)}
                  onClearRequests={() => void actions.clearRequests(selectedSilo.id)}
                  onReplaceSecret={(name, value) => actions.replaceSecret(selectedSilo.id, name, value)}
                  onClearSecret={(name) => void actions.clearSecret(selectedSilo.id, name)}
                  offline={actionsOffline}
                />
              ) : (
                <>
                  <SiloList
                    silos={silos}
                    images={images}
                    pending={pending}
                    busy={siloBusy}
                    filter={filter}
                    onFilter={setFilter}
                    remoteName={activeRemote?.name ?? null}
                    onOpen={setSelectedSiloId}
                    returnTo={lastShown.current}
                  />
                  {imageStatus !== null && imageStatus.length > 0 ? (
                    <AgentImagesPanel
                      images={imageStatus}
                      events={imageEvents}
                      onDownload={(names) => void actions.downloadImages(names)}
                      onDownloadLatest={() => void actions.downloadLatest()}
                      requested={downloadRequest}
                      offline={actionsOffline}
                    />
                  ) : null}
                </>
              )}
            </>
          ) : null}
        </>
      )}
      {newSiloDialog !== null ? (
        <NewSiloDialog
          key={newSiloDialog}
          siloImages={imageStatus}
          imageEvents={imageEvents}
          onDownloadImage={(names) => void actions.downloadImages(names)}
          redTeam={redTeam}
          onRedTeamRetry={() => void actions.runRedTeam()}
          onClose={() => setNewSiloDialog(null)}
          onCreate={(request) => actions.createSilo(request, newSiloDialog)}
          downloadRequested={downloadRequest}
          offline={actionsOffline}
        />
      ) : null}
      {destroySiloId !== null ? (
        <DestroySiloDialog
          siloId={destroySiloId}
          busy={siloBusy[destroySiloId] === "Destroying"}
          onCancel={() => setDestroySiloId(null)}
          onConfirm={() => void actions.runSiloAction(destroySiloId, "destroy")}
        />
      ) : null}
      {pairingOpen ? (
        <PairingDialog
          busy={pairingBusy}
          error={pairingError}
          onClose={() => setPairingOpen(false)}
          onSubmit={(input) => void actions.pair(input)}
          returnFocus={() => runtimeHeading.current}
        />
      ) : null}
      {removeDialogId !== null ? (
        <RemoveRuntimeDialog
          name={removeEntry?.name ?? removeDialogId}
          address={removeEntry?.address ?? ""}
          busy={removing}
          error={removeError}
          onCancel={() => setRemoveDialogId(null)}
          onConfirm={() => void actions.removeRuntime()}
        />
      ) : null}
      <Footer mock={mock} mockOffline={mockOfflineBox} onMockOffline={actions.setMockOffline} />
    </main>
  );
}
