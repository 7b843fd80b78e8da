// Sentences that the sources wrap over several lines must render with single
// blanks where the lines join, and with the blank after each bold lead.
import type { ComponentChild } from "preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Banners, IntegrityBanner, type BannersProps } from "./Banners";
import { Footer } from "./Footer";
import { PairingDialog } from "./PairingDialog";
import { RemoveRuntimeDialog } from "./RemoveRuntimeDialog";
import { SecretsPanel } from "./SecretsPanel";
import { AgentImagesPanel } from "./AgentImagesPanel";
import { NewSiloDialog } from "./NewSiloDialog";
import { silo } from "./fixtures";
import { cleanup, mount } from "./testing";

afterEach(cleanup);

const noop = () => undefined;
const banners = (over: Partial<BannersProps>) => (
  <Banners
    choiceStored
    jobs={[]}
    jobTarget={{ current: "local", runtimes: [] }}
    offline={false}
    errorText=""
    notice=""
    activeRemote={null}
    runtimeOffline={false}
    setupState="installed"
    distro="running"
    tokenNeeded={false}
    tokenMismatch={false}
    revealedToken=""
    starting={false}
    refetching={false}
    saving={false}
    tokenFormShown={false}
    tokenInput=""
    onStartRuntime={noop}
    onRefetch={noop}
    onShowTokenForm={noop}
    onTokenInput={noop}
    onSaveToken={noop}
    onCopyToken={noop}
    onHideToken={noop}
    onDismissError={noop}
    onDismissNotice={noop}
    {...over}
  />
);

describe("wrapped texts", () => {
  it.each<[string, ComponentChild, string, string]>([
    [
      "integrity banner",
      <IntegrityBanner installationStatus="mismatch" />,
      ".banner",
      "Installation problem. This installation is inconsistent (a previous upgrade did not fully replace the app). Quit Quarnvale Desktop and re-run the installer.",
    ],
    [
      "token-needed banner",
      banners({ tokenNeeded: true }),
      ".banner",
      "Operator token needed. The runtime is connected, but the automatic token read from the WSL2 distro did not return a usable token. Network approvals stay disabled until a token is stored — no doomed policy requests are sent in the meantime (the token is stored only on this host and never displayed except on demand).RetryPaste manually",
    ],
    [
      "token-mismatch banner",
      banners({ tokenMismatch: true }),
      ".banner",
      "Token mismatch. The stored operator token was rejected by the policy service (it may have been rotated). Re-fetch the current token from the WSL2 distro or paste it.Re-fetchPaste",
    ],
    [
      "revealed-token banner",
      banners({ revealedToken: "tok" }),
      ".banner",
      "Operator token (revealed on demand). Shown in memory only — never persisted by the UI, never logged; its only channel is the loopback policy header.tokCopyHide",
    ],
    [
      "runtime-offline banner",
      banners({ runtimeOffline: true, distro: "stopped" }),
      ".banner",
      "Quarnvale runtime offline. The WSL2 distro is stopped. Start runtime",
    ],
    [
      "footer line",
      <Footer mock={false} mockOffline={false} onMockOffline={noop} />,
      "footer small",
      "Local operator console · the desktop client only invokes fixed Quarnvale service commands — no shell, no arbitrary filesystem, no privileged runtime access. · quarnvale.example · support@quarnvale.example",
    ],
    [
      "pairing paragraph",
      <PairingDialog busy={false} error="" onClose={noop} onSubmit={noop} />,
      ".dialog p",
      "Connect to an quarnvale-remote gateway on another host. On that host run quarnvale-remote pair to get the gateway fingerprint and a one-time pairing code (single-use, expires after 5 minutes).",
    ],
    [
      "remove paragraph",
      <RemoveRuntimeDialog name="lab" address="10.0.0.5:18090" busy={false} error="" onCancel={noop} onConfirm={noop} />,
      ".dialog p",
      "Remove lab (10.0.0.5:18090) from this client? The pairing (device certificate) is dropped locally. The runtime itself keeps running, but this client can no longer connect to it until you pair again.",
    ],
    [
      "secrets hint",
      <SecretsPanel silo={silo({ status: "stopped", secret_names: ["TOKEN"] })} image={null} busy={{}} onReplace={noop} onClear={noop} />,
      ".panel-hint",
      "Values are stored as runtime Podman secrets. Quarnvale only reports whether each secret is configured — values are never shown, logged, or returned by the manager APIs.",
    ],
    [
      "images hint",
      <AgentImagesPanel images={[{ name: "pi", image: "pi.tar", size_bytes: 0, state: "missing" }]} events={{}} onDownload={noop} />,
      ".panel-hint",
      "Images are downloaded when you first create a silo of their type — or here, to prepare them ahead of time. Each archive is verified against the Quarnvale release signature before it loads.",
    ],
    [
      "new-silo secret hint",
      <NewSiloDialog siloImages={[]} imageEvents={{}} onClose={noop} onCreate={vi.fn(async () => undefined)} />,
      ".dialog > p.hint",
      "Secret values are submitted once to the local Quarnvale services, stored as runtime secrets, and are never displayed or returned again.",
    ],
  ])("%s", (_name, vnode, selector, text) => {
    const { host } = mount(vnode);
    expect(host.querySelector(selector)?.textContent).toBe(text);
  });
});
