import type { RuntimeChoice } from "./derived";

export function FirstRunChoice({ onSelect }: { onSelect: (choice: RuntimeChoice) => void }) {
  return (
    <section class="card onboarding-card first-run-choice" aria-label="Choose a runtime">
      <p class="onboarding-eyebrow">SETUP</p>
      <h2>Choose a runtime</h2>
      <p>Where should Quarnvale run your silos? You can change this later in the Runtime section.</p>
      <div class="runtime-options first-run">
        <button type="button" class="runtime-option choice" onClick={() => onSelect("local")}>
          <span>
            <strong>Local</strong>
            <br />
            <small>WSL2 runtime on this Windows host</small>
          </span>
        </button>
        <button type="button" class="runtime-option choice" onClick={() => onSelect("remote")}>
          <span>
            <strong>Remote</strong>
            <br />
            <small>Pair a gateway on a Linux machine</small>
          </span>
        </button>
      </div>
    </section>
  );
}
