// What a page without a session shows: how to open the interface.
export function NoSession() {
  return (
    <div
      data-testid="no-session"
      style={{
        display: 'flex',
        'align-items': 'center',
        'justify-content': 'center',
        height: '80vh',
        padding: '2em',
        'text-align': 'center',
        color: 'rgba(255, 255, 255, 0.85)',
        'font-size': '1.1em',
      }}
    >
      <p>To use KIVO here, open the address KIVO printed in its output (the line starting with “KIVO interface:”).</p>
    </div>
  );
}
