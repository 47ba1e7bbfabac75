export default function Cart() {
  const items = [
    { name: 'Linen shirt', price: 48 },
    { name: 'Canvas tote', price: 22 },
  ];
  const total = items.reduce((sum, item) => sum + item.price, 0);
  return (
    <main className="cart">
      <h1>Your cart</h1>
      <ul>
        {items.map((item) => (
          <li key={item.name}>
            {item.name} <span>${item.price}</span>
          </li>
        ))}
      </ul>
      <p className="total">Total: ${total}</p>
      <button>Checkout</button>
    </main>
  );
}
