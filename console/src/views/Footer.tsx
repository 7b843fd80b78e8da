const SITE = "quarnvale.example";
const CONTACT = "support@quarnvale.example";

export interface FooterProps {
  mock: boolean;
  mockOffline: boolean;
  onMockOffline: (on: boolean) => void;
}

export function Footer({ mock, mockOffline, onMockOffline }: FooterProps) {
  return (
    <footer>
      <small>
        Local operator console · the desktop client only invokes fixed Quarnvale service commands — no shell, no
        arbitrary filesystem, no privileged runtime access. · {SITE} · {CONTACT}
      </small>
      {mock ? (
        <label class="mock-toggle">
          <input
            type="checkbox"
            checked={mockOffline}
            onChange={(event) => onMockOffline((event.currentTarget as HTMLInputElement).checked)}
          />
          Mock mode — simulate offline backend
        </label>
      ) : null}
    </footer>
  );
}
